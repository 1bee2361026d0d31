// The per-user socket's wire format: one JSON object per line, both ways.
//
//   → {"method": "StartInstance", "args": ["…id…"]}   ← {"result": null}
//                                                    ← {"error": "…", "kind": "error"}
//   → {"subscribe": true}                            ← {"result": null}, then one
//                                                      {"event": "instance:status", "args": […]}
//                                                      per event, until the connection ends
//
// "kind" tells a failed call ("error") from an unknown method ("unknown_method") and from
// arguments of the wrong count or type ("bad_arguments"). A peer of another user gets one
// {"error": …, "kind": "refused"} line and the connection is closed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/bindings.h"
#include "base/error.h"

namespace kelvarion::ipc {

// Lines longer than this end the connection: no caller of the table needs that much.
inline constexpr size_t kMaxLine = 1 << 20;

// The socket of the current data root: "$XDG_RUNTIME_DIR/kelvarion/<key>.sock" when that
// runtime folder is an absolute path owned by this user, else "<data root>/run/kelvarion.sock".
// The key is a hash of the data root's absolute path, so every data root has its own socket.
[[nodiscard]] std::string SocketPath();

[[nodiscard]] domain::Json EncodeResult(const app::CallResult& r);
[[nodiscard]] app::CallResult DecodeResult(const domain::Json& j);

// Reads newline-ended lines from a descriptor it does not own.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; nullopt at the end of the stream, on an error, or
  // for a line longer than kMaxLine.
  [[nodiscard]] std::optional<std::string> Next();
  // As Next, but waiting for data one `slice` at a time: after each slice in which nothing
  // came, `keepWaiting` says whether to go on; when it says no, nullopt.
  [[nodiscard]] std::optional<std::string> NextWithin(std::chrono::milliseconds slice,
                                                      const std::function<bool()>& keepWaiting);

 private:
  int fd_;
  std::string buf_;
};

// Writes the whole text; false when the peer is gone. Never raises SIGPIPE.
[[nodiscard]] bool WriteAll(int fd, std::string_view text);

}  // namespace kelvarion::ipc
