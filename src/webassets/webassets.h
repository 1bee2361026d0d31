// The web page, built from frontend/ and compiled into the executable: one immutable table
// of files (path, MIME type, bytes) that the window's URI scheme and the HTTP bridge serve.
//
// Everything here is static data: it lives for the whole process, needs no set-up and may be
// read from any thread at any time.
#pragma once

#include <span>
#include <string_view>

namespace kelvarion::webassets {

struct Asset {
  std::string_view path;  // relative to the page root, e.g. "index.html", "assets/index.js"
  std::string_view mime;  // the Content-Type to send, e.g. "text/html; charset=utf-8"
  std::string_view bytes;
};

// The asset at `path`, or nullptr when the page has no such file. A leading "/" is ignored,
// and "" or "/" mean "index.html". Query strings and fragments must be removed by the caller.
const Asset* FindAsset(std::string_view path);

// Every file of the page, ordered by path.
std::span<const Asset> AllAssets();

}  // namespace kelvarion::webassets
