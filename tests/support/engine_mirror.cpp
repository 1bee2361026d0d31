#include "support/engine_mirror.h"

#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/uuid.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kPlatform = "linux-amd64";
constexpr std::string_view kFileScheme = "file://";

// Each %XX with two hex digits becomes that byte, and a % without two hex digits after it is kept.
// Example: "a%20b" gives "a b", while "x%2" stays "x%2".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

base::Result<Json> readManifest(const fs::path& file) {
  auto text = base::ReadFile(file);
  if (!text) return base::Fail(text.error());
  // Parsing runs without exceptions, so text that is not JSON becomes a failure instead of a
  // throw, and so does an unreadable file.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return base::Fail("manifest " + file.string() + " is not JSON");
  return doc;
}

// The platform entry of an engine version in the mirror's manifest.
base::Result<Json> entryOf(const fs::path& manifest, const std::string& engine,
                           const std::string& version) {
  // This reads the file fresh on each call and looks only at kPlatform. Versions added through
  // AddVersion live only in manifest(), so they are not found here.
  auto doc = readManifest(manifest);
  if (!doc) return base::Fail(doc.error());
  const Json& versions = (*doc)["engines"][engine]["versions"];
  if (versions.is_array()) {
    for (const auto& v : versions) {
      if (v.value("version", "") == version && v["platforms"].contains(kPlatform))
        return v["platforms"][kPlatform];
    }
  }
  return base::Fail(base::Error::NotFound("engine mirror has no " + engine + " " + version));
}

// These deleters let unique_ptr free libarchive read and write handles on every return path.
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

}  // namespace

EngineMirror::EngineMirror() {
  // A non-empty KELVARION_ENGINE_MIRROR overrides the default folder under HOME.
  const std::string env = base::Getenv("KELVARION_ENGINE_MIRROR");
  root_ = !env.empty() ? fs::path(env)
                       : fs::path(base::Getenv("HOME")) / ".cache/kelvarion/engine-mirror";
}

EngineMirror::EngineMirror(fs::path root) : root_(std::move(root)) {}

bool EngineMirror::Present() const { return readManifest(ManifestPath()).has_value(); }

bool EngineMirror::Required() {
  const std::string ci = base::Getenv("CI");
  // Any value of CI other than empty, "false" or "0" counts as set.
  return !ci.empty() && ci != "false" && ci != "0";
}

void EngineMirror::AddVersion(const std::string& engine, const std::string& version,
                              const std::string& as) {
  // The entry is only recorded here; manifest() applies it each time it builds the document.
  added_.push_back({engine, version, as});
}

base::Result<Json> EngineMirror::manifest() const {
  auto doc = readManifest(ManifestPath());
  if (!doc) return base::Fail(doc.error());
  for (const added& a : added_) {
    Json& versions = (*doc)["engines"][a.engine]["versions"];
    if (!versions.is_array()) continue;
    // The loop runs over a copy, because push_back on `versions` could otherwise invalidate the
    // iteration. The first version with a matching name is copied under the new name; a name not
    // found adds nothing.
    for (const Json& v : Json(versions)) {
      if (v.value("version", "") != a.version) continue;
      Json copy = v;
      copy["version"] = a.as;
      versions.push_back(std::move(copy));
      break;
    }
  }
  return doc;
}

// Versions keep the manifest's order, added ones last, and only those with a linux-amd64 entry are
// listed. An unreadable manifest gives an empty list.
std::vector<std::string> EngineMirror::Versions(const std::string& engine) const {
  std::vector<std::string> out;
  auto doc = manifest();
  if (!doc) return out;
  const Json& versions = (*doc)["engines"][engine]["versions"];
  if (!versions.is_array()) return out;
  for (const auto& v : versions) {
    if (v["platforms"].contains(kPlatform)) out.push_back(v.value("version", ""));
  }
  return out;
}

base::Result<fs::path> EngineMirror::ArchivePath(const std::string& engine,
                                                 const std::string& version) const {
  auto entry = entryOf(ManifestPath(), engine, version);
  if (!entry) return base::Fail(entry.error());
  const std::string url = entry->value("url", "");
  if (!url.starts_with(kFileScheme)) return base::Fail("not a file:// address: " + url);
  return fs::path(percentDecode(std::string_view(url).substr(kFileScheme.size())));
}

base::Result<std::string> EngineMirror::SHA256(const std::string& engine,
                                               const std::string& version) const {
  auto entry = entryOf(ManifestPath(), engine, version);
  if (!entry) return base::Fail(entry.error());
  // An entry without sha256 yields an empty string, not a failure.
  return entry->value("sha256", "");
}

base::Result<fs::path> EngineMirror::Unpack(const std::string& engine, const std::string& version,
                                            const fs::path& enginesRoot) const {
  auto archivePath = ArchivePath(engine, version);
  if (!archivePath) return base::Fail(archivePath.error());
  // Example: engine "redis" and version "7.2" unpack into enginesRoot/redis-7.2.
  const fs::path dest = enginesRoot / (engine + "-" + version);
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return base::Fail("mkdir " + dest.string() + ": " + ec.message());

  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_zip(in.get());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  const auto failure = [&](archive* a) {
    return base::Fail("unpack " + archivePath->string() + ": " + archive_error_string(a));
  };
  // The archive is read in 64 KiB blocks.
  if (archive_read_open_filename(in.get(), archivePath->c_str(), 1 << 16) != ARCHIVE_OK)
    return failure(in.get());
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    // Entries are placed below `dest` by prefixing it, so an absolute entry name must not occur.
    const std::string name = archive_entry_pathname(entry);
    if (name.starts_with('/'))
      return base::Fail("unpack " + archivePath->string() + ": absolute entry " + name);
    // Prefixing each name with `dest` places the entry below that folder, whatever the working
    // directory is. Hard-link targets name archive paths too, so they get the same prefix.
    archive_entry_set_pathname(entry, (dest / name).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, (dest / link).c_str());
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return failure(out.get());
    const void* block;
    size_t size;
    la_int64_t offset;
    int r;
    // Data is copied until the reader reports ARCHIVE_EOF, and any other code counts as a read
    // failure.
    while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        return failure(out.get());
    }
    if (r != ARCHIVE_EOF) return failure(in.get());
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return failure(out.get());
  }
  if (rc != ARCHIVE_EOF) return failure(in.get());
  return dest;
}

std::string EngineMirror::ManifestFor(const std::string& baseURL) const {
  auto doc = manifest();
  if (!doc) return "{}";
  // Archives lie under <mirror>/binaries/; whatever spelling of the mirror's path the
  // manifest holds, the part from "/binaries/" on is the address on the server.
  for (auto& [engine, e] : (*doc)["engines"].items()) {
    for (auto& v : e["versions"]) {
      for (auto& [key, p] : v["platforms"].items()) {
        const std::string url = p.value("url", "");
        if (const size_t at = url.rfind("/binaries/");
            url.starts_with(kFileScheme) && at != std::string::npos) {
          p["url"] = baseURL + url.substr(at);
        }
      }
    }
  }
  return doc->dump(2);
}

void EngineMirror::Serve(TestHTTPServer& server) const {
  // The manifest is rebuilt on each request, so versions added later still show. `this` and
  // `server` are captured by reference and must outlive the server.
  server.server().Get("/manifest.json",
                      [this, &server](const httplib::Request&, httplib::Response& res) {
                        res.set_content(ManifestFor(server.URL("")), "application/json");
                      });
  // The mount point makes the rewritten /binaries/ addresses resolve to files under the mirror's
  // binaries folder.
  server.server().set_mount_point("/binaries", (root_ / "binaries").string());
}

int FreePort() {
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads back.
  // The socket closes when the Fd leaves scope, so only the number is returned. Failure throws.
  base::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(addr.sin_port);
}

EngineSandbox::EngineSandbox(const std::string& rootName) : rootName_(rootName) {
  // KELVARION_DATA_DIR is set to the sandbox root through env_.
  env_.Set("KELVARION_DATA_DIR", root().string());
}

// Nothing is created on disk here. The record gets a new ID, a free port, the stopped status and
// the data, config, logs and run folders under InstancePath(ID).
domain::Instance EngineSandbox::NewInstance(const std::string& engine, const std::string& version,
                                            const std::string& name) const {
  domain::Instance in;
  in.ID = base::NewUUID();
  in.Name = name;
  in.Engine = engine;
  in.Version = version;
  in.Port = FreePort();
  in.Status = domain::kStatusStopped;
  const fs::path dir = fs::path(paths::InstancePath(in.ID));
  in.DataDir = (dir / "data").string();
  in.ConfigDir = (dir / "config").string();
  in.LogDir = (dir / "logs").string();
  in.RunDir = (dir / "run").string();
  in.Password = base::NewSecret();
  return in;
}

ServerGuard::~ServerGuard() {
  // The adapter is asked to stop first, and SIGKILL follows only if that fails. The wait then
  // lasts up to 100 × 50 ms = 5 s.
  if (in_.PID <= 0 || !process::Alive(in_.PID)) return;
  (void)adapter_.Stop(in_);
  if (process::Alive(in_.PID)) ::kill(in_.PID, SIGKILL);
  for (int i = 0; i < 100 && process::Alive(in_.PID); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Polls every 50 ms. It fails early if the process ends before answering, and fails with the limit
// in seconds if time runs out.
base::Status ServerGuard::StartAndWait(int seconds) {
  auto handle = adapter_.Start(in_);
  if (!handle) return base::Fail(handle.error());
  in_.PID = handle->PID;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // As the manager does: the password goes in once the server answers.
    if (adapter_.IsRunning(in_)) return adapter_.ApplyPassword(in_);
    if (!process::Alive(in_.PID)) return base::Fail("server ended before it answered");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Fail("server did not answer within " + std::to_string(seconds) + " s");
}

}  // namespace kelvarion::testing
