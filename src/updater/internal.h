// Pieces of the updater that its own files share and its tests reach directly. Not for
// other packages: they use updater.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "updater/updater.h"

namespace kelvarion::updater {

// Trims blanks, then drops one leading "v", then one leading "V".
[[nodiscard]] std::string cleanVersion(std::string_view text);

struct SemVer {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::vector<std::string> preRelease;  // the identifiers after the first "-"
};
[[nodiscard]] SemVer parseSemVer(std::string_view text);

// Replaces the whole state under its lock, then (lock released) hands a copy to
// `callback` when it is set.
void updateProgressState(const ProgressCallback& callback, const UpdateProgress& progress);

// The manifest addresses used when no explicit address and no override are given: the
// fallback is asked only when the default cannot be reached.
struct DefaultAddresses {
  std::string manifest;
  std::string fallback;
};
[[nodiscard]] DefaultAddresses productAddresses();
// CheckForUpdates with its defaults spelled out, so the fallback rule can be exercised
// without the public network.
[[nodiscard]] base::Result<ReleaseInfoPtr> checkForUpdatesWith(std::string_view current,
                                                               std::string_view address,
                                                               const DefaultAddresses& defaults);

// Whether the whole address text (query and fragment included) ends, in lower case, with
// an installer or package suffix. An address followed by "?..." is therefore not one.
[[nodiscard]] bool isDirectDownloadURL(std::string_view url);
// The file name of the installer in the updates folder; always a single path element.
[[nodiscard]] std::string resolveFileName(std::string_view releaseURL, std::string_view version,
                                          std::string_view platformKey);
// The full path of the installer `info` announces, in the updates folder.
[[nodiscard]] std::string installerPath(const ReleaseInfo& info);
// Succeeds when the file's SHA-256, in hex, equals `expected` trimmed, ignoring case.
[[nodiscard]] base::Status verifyFileSHA256(const std::string& path, std::string_view expected);
// The published digest `expected` as the file's is spelled: trimmed, lower case.
[[nodiscard]] std::string publishedDigest(std::string_view expected);
// "checksum mismatch: expected <expected>, got <got>".
[[nodiscard]] std::string checksumMismatch(std::string_view expected, std::string_view got);

// Opens the installer with the desktop's handler, or starts an ".AppImage" directly.
[[nodiscard]] base::Status applyLinuxUpdate(const std::string& path);

}  // namespace kelvarion::updater
