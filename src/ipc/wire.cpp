/*
 * Computes where the current data root's socket lives, turns call results into wire objects and
 * back, and moves newline-ended lines over a descriptor. EncodeResult and DecodeResult mirror each
 * other: a "result" key means success; otherwise "kind" picks the failure. LineReader keeps the
 * bytes after each line feed for the next call, so one reader should serve a descriptor for its
 * whole life.
 */
#include "ipc/wire.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "paths/paths.h"

namespace kelvarion::ipc {
namespace {

// FNV-1a: stable across builds and runs, which std::hash does not promise.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// A runtime folder is used only when it is ours: another user's folder could be a trap.
bool ownRuntimeDir(const std::string& dir) {
  struct stat st {};
  return dir.starts_with('/') && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid();
}

}  // namespace

std::string SocketPath() {
  const std::string root = paths::Clean(std::filesystem::absolute(paths::AppDataRoot()).string());
  // An empty or relative XDG_RUNTIME_DIR fails the leading-slash test, so the socket falls back to
  // the data root.
  if (const std::string runtime = base::Getenv("XDG_RUNTIME_DIR"); ownRuntimeDir(runtime)) {
    // "{:016x}" pads the 64-bit hash to 16 hex digits, e.g. 0xabc gives "0000000000000abc.sock".
    return paths::Join({runtime, "kelvarion", fmt::format("{:016x}.sock", fnv1a(root))});
  }
  return paths::Join({root, "run", "kelvarion.sock"});
}

domain::Json EncodeResult(const app::CallResult& r) {
  using Kind = app::CallResult::Kind;
  switch (r.kind) {
    case Kind::kOk:
      return {{"result", r.value}};
    case Kind::kError:
      return {{"error", r.message}, {"kind", "error"}};
    case Kind::kUnknownMethod:
      return {{"error", r.message}, {"kind", "unknown_method"}};
    case Kind::kBadArguments:
      return {{"error", r.message}, {"kind", "bad_arguments"}};
  }
  // Reached only for a kind outside the enumerators, since every case returns.
  return {{"error", "unknown result"}, {"kind", "error"}};
}

app::CallResult DecodeResult(const domain::Json& j) {
  using Kind = app::CallResult::Kind;
  if (!j.is_object()) return {Kind::kError, nullptr, "malformed answer from Kelvarion"};
  // "result" wins even beside an "error" key; its value may be null, as in the subscribe answer.
  if (auto it = j.find("result"); it != j.end()) return {Kind::kOk, *it, ""};
  const auto err = j.find("error");
  const std::string message =
      err != j.end() && err->is_string() ? err->get<std::string>() : "malformed answer";
  const auto k = j.find("kind");
  const std::string kind = k != j.end() && k->is_string() ? k->get<std::string>() : "error";
  // Any other kind, "refused" included, decodes as kError.
  if (kind == "unknown_method") return {Kind::kUnknownMethod, nullptr, message};
  if (kind == "bad_arguments") return {Kind::kBadArguments, nullptr, message};
  return {Kind::kError, nullptr, message};
}

std::optional<std::string> LineReader::Next() { return NextWithin({}, nullptr); }

std::optional<std::string> LineReader::NextWithin(std::chrono::milliseconds slice,
                                                  const std::function<bool()>& keepWaiting) {
  for (;;) {
    if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // Buffered complete lines are returned first, so a line stops being read only after it passes
    // kMaxLine, by at most one chunk.
    if (buf_.size() > kMaxLine) return std::nullopt;
    if (keepWaiting) {
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, int(slice.count()));
      if (rc < 0 && errno != EINTR) return std::nullopt;
      // A timeout and EINTR both ask keepWaiting; Next passes no callback and blocks in read
      // instead.
      if (rc <= 0) {
        if (!keepWaiting()) return std::nullopt;
        continue;
      }
    }
    char chunk[8192];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of stream; a partial line left in buf_ is dropped.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, size_t(n));
  }
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // A short send loops on the rest; a closed peer gives EPIPE instead of SIGPIPE.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace kelvarion::ipc
