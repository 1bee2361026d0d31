// Times Download (transfer, digest check, unpacking) of a ~100 MB engine tar.gz served on
// 127.0.0.1 against the same work done by the usual tools:
//   curl -o f URL && sha256sum f && tar xzf f
// Both run as child processes into fresh folders, alternating which goes first, for a
// number of rounds. Prints each round, the median time ratio (Download / tools) and the
// peak resident memory of the Download process.
//
// Usage: install_pipeline [--rounds N] [ARCHIVE]
// Without ARCHIVE the input is built (once) by bench/make_engine_archive in
// $XDG_CACHE_HOME/kelvarion-bench (default ~/.cache/kelvarion-bench).
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "downloader/downloader.h"
#include "bench.h"

extern char** environ;

namespace {

using kelvarion::bench::Median;

namespace fs = std::filesystem;
using namespace kelvarion;

// The result of one child run. `status` stays -1 when posix_spawn fails and becomes 128 when the
// child did not exit normally, so either case counts as a failed round. `maxRssKiB` is copied from
// `ru_maxrss`, which Linux reports in KiB.
struct ChildRun {
  double seconds = 0;
  double cpuSeconds = 0;  // user + system, the child's waited-for descendants included
  long maxRssKiB = 0;
  int status = -1;
};

// Runs argv[0] (a full path) with its arguments and waits; standard output goes to
// /dev/null so the tools' chatter does not count.
ChildRun run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ChildRun out;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // On a spawn failure the zeroed ChildRun comes back with status -1, and main then stops the
  // rounds.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return out;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  // wait4 both reaps the child and fills `usage`. The wall time is read only after it returns, so
  // it includes the child's exit.
  wait4(pid, &status, 0, &usage);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.maxRssKiB = usage.ru_maxrss;
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  out.cpuSeconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return out;
}

// Runs `command` through the shell and returns its standard output, with trailing newlines and
// spaces removed. For example, "/usr/bin/curl\n" becomes "/usr/bin/curl". The result is empty if
// popen fails.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Wraps `s` in single quotes and turns each quote inside it into '\'' (close, escaped quote,
// reopen). For example, it's becomes 'it'\''s', which the shell reads back as one argument.
std::string quoteShell(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The child side: one Download, as the program runs it; prints when each phase began.
int downloadChild(const std::string& url, const std::string& sha256, const std::string& dest) {
  long reports = 0;
  std::string phase;
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto st = downloader::Download(url, sha256, dest, [&](const domain::DownloadProgress& p) {
    ++reports;
    // Prints only when the phase name changes, so a phase that reports many times is printed once,
    // with the time it began.
    if (p.Phase != phase) std::printf("  %6.3f s: %s\n", elapsed(), p.Phase.c_str());
    phase = p.Phase;
  });
  if (!st) {
    std::fprintf(stderr, "Download: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("  %6.3f s: done, %ld reports\n", elapsed(), reports);
  return 0;
}

// Streams the archive from disk in pieces, so the server holds no copy of it.
void serveFile(httplib::Server& server, const std::string& path, int64_t size) {
  server.Get("/engines.tar.gz", [path, size](const httplib::Request&, httplib::Response& res) {
    // The descriptor is held in a shared_ptr so that the provider lambda and the release lambda
    // refer to the same one. The release lambda closes it when the response ends.
    auto fd = std::make_shared<int>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    res.set_content_provider(
        static_cast<size_t>(size), "application/gzip",
        [fd](size_t offset, size_t length, httplib::DataSink& sink) {
          // Each call reads at most 256 KiB at the offset httplib asks for. pread leaves the
          // descriptor's file position unchanged, so no seek is needed between calls.
          char buf[256 * 1024];
          const ssize_t n =
              ::pread(*fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
          // Returning false ends the response early; this happens on a read error or at end of
          // file.
          if (n <= 0) return false;
          sink.write(buf, static_cast<size_t>(n));
          return true;
        },
        [fd](bool) { ::close(*fd); });
  });
}

}  // namespace

int main(int argc, char** argv) {
  // With `--child-download URL SHA256 DEST` the program runs one Download and exits. The parent
  // re-executes itself this way so that wait4 returns resource usage for that Download alone,
  // apart from the server thread and the rest of this process.
  if (argc == 5 && std::string(argv[1]) == "--child-download")
    return downloadChild(argv[2], argv[3], argv[4]);

  int rounds = 5;
  std::string archive;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The round count is clamped to at least 1. Any other argument is taken as the archive path,
    // and the last one wins.
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      archive = a;
    }
  }
  if (archive.empty()) {
    std::string cache = base::Getenv("XDG_CACHE_HOME");
    if (cache.empty()) cache = base::Getenv("HOME") + "/.cache";
    cache += "/kelvarion-bench";
    // The script's standard output, trimmed, is used as the archive path.
    archive = capture("bash " + quoteShell(KELVARION_SOURCE_DIR "/bench/make_engine_archive") +
                      " " + quoteShell(cache));
  }
  std::error_code ec;
  const auto size = static_cast<int64_t>(fs::file_size(archive, ec));
  if (ec || size == 0) {
    std::fprintf(stderr, "no archive at %s\n", archive.c_str());
    return 2;
  }
  // The expected digest comes from sha256sum, taking the first space-separated field of its
  // output, and is handed to Download as the value to check against.
  const std::string sha256 = capture("sha256sum " + quoteShell(archive) + " | cut -d' ' -f1");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string curl = capture("command -v curl");
  if (curl.empty()) {
    std::fprintf(stderr, "curl is missing (scripts/setup installs it)\n");
    return 2;
  }

  httplib::Server server;
  serveFile(server, archive, size);
  // Binds to a free port on loopback; listening happens later on the serving thread.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string url = fmt::format("http://127.0.0.1:{}/engines.tar.gz", port);

  // mkdtemp replaces the X's in `pattern` in place and returns the folder it created.
  char pattern[] = "/tmp/kelvarion-bench-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  std::printf("archive %s: %.1f MB\n", archive.c_str(), static_cast<double>(size) / 1e6);
  std::printf("%-6s %11s %11s %7s   %11s %11s %7s   %11s\n", "round", "Download s", "tools s",
              "ratio", "Download cpu", "tools cpu", "ratio", "peak RSS MB");

  std::vector<double> ratios, cpuRatios;
  long peakRss = 0;
  bool failed = false;
  for (int r = 0; r < rounds && !failed; ++r) {
    // Download writes into `.../ours-N/postgresql`. Removing `ours-N` afterwards clears it.
    const fs::path ours = work / fmt::format("ours-{}", r) / "postgresql";
    const fs::path theirs = work / fmt::format("tools-{}", r);
    fs::create_directories(ours.parent_path());
    fs::create_directories(theirs / "out");
    // The tools run inside `tools-N`: curl writes `f`, sha256sum hashes it, and tar unpacks it
    // into `out`. The child's standard output is discarded by run.
    const std::string script = fmt::format("{} -sS -o f {} && sha256sum f && tar xzf f -C out",
                                           quoteShell(curl), quoteShell(url));
    ChildRun a, b;
    const auto runOurs = [&] { a = run({self, "--child-download", url, sha256, ours.string()}); };
    const auto runTools = [&] {
      b = run({"/bin/sh", "-c", fmt::format("cd {} && {}", quoteShell(theirs.string()), script)});
    };
    // Even rounds run Download first and odd rounds run the tools first, so neither side always
    // gets the warmer page cache.
    if (r % 2 == 0) {
      runOurs();
      runTools();
    } else {
      runTools();
      runOurs();
    }
    // A failed round still prints its row, but the loop ends and main returns 1 without printing
    // medians.
    if (a.status != 0 || b.status != 0) {
      std::fprintf(stderr, "round %d failed: Download exit %d, tools exit %d\n", r + 1, a.status,
                   b.status);
      failed = true;
    }
    ratios.push_back(a.seconds / b.seconds);
    cpuRatios.push_back(a.cpuSeconds / b.cpuSeconds);
    // The reported peak is the largest Download RSS across all rounds, not a median.
    peakRss = std::max(peakRss, a.maxRssKiB);
    std::printf("%-6d %11.3f %11.3f %7.3f   %11.3f %11.3f %7.3f   %11.1f\n", r + 1, a.seconds,
                b.seconds, ratios.back(), a.cpuSeconds, b.cpuSeconds, cpuRatios.back(),
                static_cast<double>(a.maxRssKiB) / 1024);
    std::fflush(stdout);
    // Removal errors go into `ec` and are ignored, so a leftover file does not end the run.
    fs::remove_all(ours.parent_path(), ec);
    fs::remove_all(theirs, ec);
  }
  // stop() makes listen_after_bind return, which lets the serving thread be joined.
  server.stop();
  serving.join();
  fs::remove_all(work, ec);
  if (failed) return 1;
  std::printf("median ratio (Download / curl+sha256sum+tar): wall %.3f, cpu %.3f\n", Median(ratios),
              Median(cpuRatios));
  std::printf("peak RSS of Download: %.1f MB\n", static_cast<double>(peakRss) / 1024);
  return 0;
}
