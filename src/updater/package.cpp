// The installer file: its name in the updates folder, its verification, and the
// recognition of an installer that is already downloaded.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "manifest/manifest.h"
#include "paths/paths.h"
#include "updater/internal.h"

namespace kelvarion::updater {
namespace {

using base::Fail;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes an address path; nullopt for a malformed escape, as a URL parser would
// refuse it.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The decoded path of an address: what follows "scheme://authority" (or the whole text
// of a relative address), without query and fragment. Empty for an opaque address such
// as "mailto:x".
std::optional<std::string> pathOf(std::string_view url) {
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  const auto colon = url.find(':');
  const auto slash = url.find('/');
  const bool hasScheme = colon != std::string_view::npos && colon > 0 &&
                         (slash == std::string_view::npos || colon < slash) &&
                         std::isalpha(static_cast<unsigned char>(url[0]));
  if (hasScheme) {
    url.remove_prefix(colon + 1);
    if (url.starts_with("//")) {
      url.remove_prefix(2);
      const auto end = url.find('/');
      url = end == std::string_view::npos ? std::string_view() : url.substr(end);
    } else if (!url.starts_with('/')) {
      return std::string();
    }
  }
  return unescape(url);
}

// The last element of a path, trailing separators ignored; empty when there is none.
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto at = path.rfind('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

bool isDirectDownloadURL(std::string_view url) {
  const std::string l = lower(url);
  static constexpr std::array kSuffixes = {".dmg", ".exe",      ".zip", ".tar.gz",
                                           ".pkg", ".appimage", ".deb"};
  return std::any_of(kSuffixes.begin(), kSuffixes.end(),
                     [&](const char* s) { return l.ends_with(s); });
}

std::string resolveFileName(std::string_view releaseURL, std::string_view version,
                            std::string_view platformKey) {
  std::string name;
  if (const auto path = pathOf(releaseURL); path && !path->empty()) {
    const std::string element = lastElement(*path);
    if (!element.empty() && isDirectDownloadURL(element)) {
      // A Debian package spells a pre-release with "~" ("0.2.1~beta" for "0.2.1-beta").
      std::string debian = lower(version);
      std::replace(debian.begin(), debian.end(), '-', '~');
      const std::string l = lower(element);
      name = l.find(lower(version)) != std::string::npos || l.find(debian) != std::string::npos
                 ? element
                 : fmt::format("kelvarion-{}-{}", version, element);
    }
  }
  if (name.empty()) name = fmt::format("kelvarion-{}-{}.AppImage", version, platformKey);
  // The version comes from the manifest: it must not lead the file out of the updates
  // folder, so the name stays one path element.
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\0', '_');
  return name;
}

std::string installerPath(const ReleaseInfo& info) {
  return paths::Join({paths::UpdatesRoot(), resolveFileName(info.ReleaseURL, info.LatestVersion,
                                                            manifest::PlatformKey())});
}

std::string publishedDigest(std::string_view expected) { return lower(base::TrimSpace(expected)); }

std::string checksumMismatch(std::string_view expected, std::string_view got) {
  return fmt::format("checksum mismatch: expected {}, got {}", expected, got);
}

base::Status verifyFileSHA256(const std::string& path, std::string_view expected) {
  auto digest = base::FileSHA256(path);
  if (!digest) return Fail(digest.error());
  if (*digest != publishedDigest(expected)) return Fail(checksumMismatch(expected, *digest));
  return base::Ok();
}

std::optional<UpdateProgress> CheckDownloadedPackage(const ReleaseInfoPtr& info) {
  if (!info || !info->HasUpdate || base::TrimSpace(info->LatestVersion).empty())
    return std::nullopt;
  if (!isDirectDownloadURL(info->ReleaseURL)) return std::nullopt;
  const std::string path = installerPath(*info);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return std::nullopt;
  if (!verifyFileSHA256(path, info->SHA256)) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return std::nullopt;
  }
  const UpdateProgress ready{kPhaseReady, st.st_size, st.st_size,         100,
                             "",          path,       info->LatestVersion};
  updateProgressState(nullptr, ready);
  return ready;
}

}  // namespace kelvarion::updater
