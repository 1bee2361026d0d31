// For the updater's tests: a real HTTP server on 127.0.0.1 that publishes a release
// manifest and an installer file, and records what it was asked. The manifest and the
// installer's handler may be changed between requests; every access is locked because
// the server answers on its own threads.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace kelvarion::updater {

// Deterministic bytes that are not all alike, so a misplaced piece changes the digest.
inline std::string installerBytes(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// A manifest whose application block offers `version` with one installer entry for this
// platform (no entry when `url` is empty, no digest when `sha256` is empty).
inline std::string releaseManifest(const std::string& version, const std::string& url,
                                   const std::string& sha256) {
  nlohmann::json app = {{"version", version},
                        {"name", ""},
                        {"url", "https://example.test/releases"},
                        {"notes", "notes"},
                        {"published_at", "2026-01-01T00:00:00Z"}};
  if (!url.empty()) {
    nlohmann::json entry = {{"url", url}};
    if (!sha256.empty()) entry["sha256"] = sha256;
    app["platforms"][manifest::PlatformKey()] = entry;
  }
  return nlohmann::json{{"version", 1}, {"app", app}, {"engines", nlohmann::json::object()}}.dump();
}

class ReleaseServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Serves `installer` under /files/<installerName>, honouring "Range" the way most
  // servers do; the manifest at /manifest.json offers it as `version` with its digest.
  ReleaseServer(std::string version, std::string installerName, std::string installer)
      : installer_(std::move(installer)), installerName_(std::move(installerName)) {
    srv_.server().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++manifestRequests_;
      if (manifestStatus_ != 200) {
        res.status = manifestStatus_;
        return;
      }
      res.set_content(manifest_, "application/json");
    });
    srv_.server().Get("/files/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        ranges_.push_back(req.get_header_value("Range"));
        agents_.push_back(req.get_header_value("User-Agent"));
        h = installerHandler_;
      }
      if (h) return h(req, res);
      serveWithRange(req, res);
    });
    srv_.Start();
    SetManifest(
        releaseManifest(version, InstallerURL(), kelvarion::testing::SHA256Hex(installer_)));
  }

  // A 206 with the rest of the file when asked for a range, else the whole file.
  void serveWithRange(const httplib::Request& req, httplib::Response& res) const {
    if (req.has_header("Range")) res.status = 206;  // the server library cuts the range
    res.set_content(installer_, "application/octet-stream");
  }

  std::string ManifestURL() const { return srv_.URL("/manifest.json"); }
  std::string InstallerURL() const { return srv_.URL("/files/" + installerName_); }
  const std::string& Installer() const { return installer_; }

  void SetManifest(std::string json) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(json);
  }
  void SetManifestStatus(int status) {
    std::lock_guard lock(mu_);
    manifestStatus_ = status;
  }
  void SetInstallerHandler(Handler h) {
    std::lock_guard lock(mu_);
    installerHandler_ = std::move(h);
  }
  // The "Range" header of each installer request ("" when none), in order.
  std::vector<std::string> Ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  std::vector<std::string> Agents() {
    std::lock_guard lock(mu_);
    return agents_;
  }
  int ManifestRequests() {
    std::lock_guard lock(mu_);
    return manifestRequests_;
  }

 private:
  testing::TestHTTPServer srv_;
  const std::string installer_;
  const std::string installerName_;
  std::mutex mu_;
  std::string manifest_;
  int manifestStatus_ = 200;
  Handler installerHandler_;
  std::vector<std::string> ranges_;
  std::vector<std::string> agents_;
  int manifestRequests_ = 0;
};

}  // namespace kelvarion::updater
