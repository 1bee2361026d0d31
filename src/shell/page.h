// The page the window shows, served from memory under kelvarion://app/.
//
// Until the built page is embedded into the executable, a small stand-in page is served:
// it shows the product version and the instance list (or the empty state), offers a
// quick add of a Redis instance and the "keep running in the tray" setting, and lists
// the events it receives, so calls and events can be tried end to end. Every lookup of
// the page's files goes through PageFile, so switching to the built page changes only
// its body.
#pragma once

#include <optional>
#include <string_view>

namespace kelvarion::shell {

struct PageFileData {
  std::string_view mime;
  std::string_view bytes;  // static storage: valid for the whole run
};

// The page's file at `path` (without the leading "/"; "" means "index.html"), or nothing.
[[nodiscard]] std::optional<PageFileData> PageFile(std::string_view path);

}  // namespace kelvarion::shell
