// The command line under hostile input and racing commands, with real Redis servers from the
// engine mirror: a project file that tries to run shell code, `up`s that fail half-way or
// race each other, creations racing for names, a start after an interrupted creation, a
// `logs -f` left open in another terminal, and logs written on after every command ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "cli/cli_harness.h"
#include "domain/domain.h"
#include "process/process.h"
#include "support/engine_mirror.h"
#include "support/http_server.h"

namespace kelvarion::testing {
namespace {

namespace fs = std::filesystem;
using domain::Json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string manifestURL(const EngineMirror& m) { return "file://" + m.ManifestPath().string(); }

Json listJson(const CliHarness& h) {
  const Ran r = h.Run({"ls", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  return Json::parse(r.out, nullptr, false);
}

// Whether something listens on 127.0.0.1:port.
bool listening(int port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The first port from `from` on that nothing listens on and that can be bound.
int firstFreeFrom(int from) {
  for (int port = from;; ++port) {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
  }
}

std::string entry(const std::string& name, const std::string& version, int port = 0) {
  Json e{{"name", name}, {"engine", "redis"}, {"version", version}};
  if (port != 0) e["port"] = port;
  return e.dump();
}

// A project file from a cloned repository, evaluated as the README says: nothing it holds
// may run as shell code.
TEST(ProjectFile, ANameCannotRunShellCodeUnderEval) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  CliHarness h(manifestURL(mirror));
  const fs::path dir = h.root().parent_path();
  std::ofstream(dir / "kelvarion.json")
      << R"({"instances": [{"name": "x\ntouch PWNED #", "engine": "redis", "version": "latest"}]})";
  const Ran r = h.Bash("cd '" + dir.string() + "' && eval \"$(kelvarion up)\"");
  EXPECT_FALSE(fs::exists(dir / "PWNED"));
  EXPECT_EQ(r.err,
            "Error: kelvarion.json: entry 1 (\"x\\ntouch PWNED #\"): \"name\" must not hold "
            "control characters\n");
  EXPECT_EQ(listJson(h), Json::array());
}

// Ports are decided during the check, so an entry naming the port an earlier entry would have
// been given is no conflict; and a failure after the check takes back what `up` did.
TEST(ProjectFile, UpIsAllOrNothing) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  const std::string version = mirror.Versions("redis").front();
  // The mirror's manifest with one more Redis version whose archive cannot be had.
  Json manifest = Json::parse(base::ReadFile(mirror.ManifestPath()).value());
  Json broken = manifest["engines"]["redis"]["versions"][0];
  broken["version"] = "7.0.99";
  broken["platforms"]["linux-amd64"]["url"] = "file:///nonexistent/redis-7.0.99.zip";
  manifest["engines"]["redis"]["versions"].push_back(broken);
  TempDir files;
  std::ofstream(files / "manifest.json") << manifest.dump();
  CliHarness h("file://" + (files / "manifest.json").string());
  const std::string file = (files / "kelvarion.json").string();

  // Entry 1 takes no port, entry 2 the one entry 1 would have been suggested.
  const int wanted = firstFreeFrom(6379);
  std::ofstream(file) << "[" << entry("first", version) << ", " << entry("second", version, wanted)
                      << "]";
  Ran r = h.Run({"up", file});
  ASSERT_EQ(r.code, 0) << r.err;
  Json list = listJson(h);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0]["port"], wanted);
  EXPECT_EQ(list[1]["port"], wanted);
  ASSERT_EQ(h.Run({"down", file}).code, 0);

  // The download of entry 3 fails after entry 2 was created: nothing is left of either, and
  // nothing was started.
  std::ofstream(file) << "[" << entry("first", version) << ", " << entry("third", version) << ", "
                      << entry("fourth", "7.0.99") << "]";
  r = h.Run({"up", file});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: " + file + ": entry 3 (\"fourth\"): Download failed"));
  EXPECT_THAT(r.err, HasSubstr("fourth: deleted again\nthird: deleted again\n"));
  EXPECT_EQ(r.out, "");
  list = listJson(h);
  ASSERT_EQ(list.size(), 2u);
  for (const Json& in : list) {
    EXPECT_EQ(in["status"], "stopped") << in["name"];
    EXPECT_FALSE(listening(in["port"].get<int>())) << in["name"];
  }
}

// A port taken while `up` downloads and initialises (by another program) is found before the
// first start: nothing starts, and what was created goes again.
TEST(ProjectFile, UpChecksThePortsAgainBeforeItStarts) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  TestHTTPServer server;
  std::promise<void> reached, go;
  std::shared_future<void> released = go.get_future().share();
  std::once_flag once;
  server.server().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(mirror.ManifestFor(server.URL("")), "application/json");
  });
  // PostgreSQL archives wait for the test's word.
  server.server().Get(
      R"(/binaries/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string path = req.matches[1];
        if (path.starts_with("postgresql/")) {
          std::call_once(once, [&] { reached.set_value(); });
          (void)released.wait_for(60s);
        }
        res.set_content(base::ReadFile(mirror.root() / "binaries" / path).value_or(""),
                        "application/octet-stream");
      });
  server.Start();
  CliHarness h(server.URL("/manifest.json"));
  Ran r = h.Run({"new", "redis", "--name", "first", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const int port = Json::parse(r.out)["port"];
  const std::string file = (h.root().parent_path() / "kelvarion.json").string();
  std::ofstream(file) << "[" << entry("first", "latest") << R"(, {"name": "second", "engine": )"
                      << R"("postgresql", "version": ")" << mirror.Versions("postgresql").front()
                      << "\"}]";
  auto up = std::async(std::launch::async, [&] { return h.Run({"up", file}); });
  ASSERT_EQ(reached.get_future().wait_for(60s), std::future_status::ready);
  base::Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  // As a server binds: a Redis that used this suggested port a moment ago (another test's, or
  // a previous run's) leaves closed connections there (TIME_WAIT) that refuse a plain bind.
  const int on = 1;
  ASSERT_EQ(::setsockopt(taken.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  go.set_value();
  r = up.get();
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Error: " + file + ": entry 1 (\"first\"): port " + std::to_string(port) +
                        " is already in use by another process on your system\n"
                        "second: deleted again\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("running")));
  const Json list = listJson(h);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "stopped");
}

// Creations at once, with serve running: every name is given once. Two `up`s of one file at
// once make its instance once.
TEST(Names, RacingCreationsGetUniqueNames) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  CliHarness h(manifestURL(mirror));
  ASSERT_TRUE(h.StartServe());
  ASSERT_EQ(h.Run({"new", "redis", "--name", "warm-up"}).code, 0);  // the download, once

  std::vector<std::future<Ran>> news;
  for (int i = 0; i < 20; ++i)
    news.push_back(std::async(std::launch::async, [&] { return h.Run({"new", "redis"}); }));
  for (auto& f : news) {
    const Ran r = f.get();
    EXPECT_EQ(r.code, 0) << r.err;
  }
  std::set<std::string> names;
  for (const Json& in : listJson(h)) names.insert(in["name"]);
  EXPECT_EQ(names.size(), 21u) << ::testing::PrintToString(names);

  const std::string file = (h.root().parent_path() / "kelvarion.json").string();
  std::ofstream(file) << "[" << entry("twin", "latest") << "]";
  auto a = std::async(std::launch::async, [&] { return h.Run({"up", file}); });
  auto b = std::async(std::launch::async, [&] { return h.Run({"up", file}); });
  const Ran ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.code, 0) << ra.err;
  EXPECT_EQ(rb.code, 0) << rb.err;
  EXPECT_EQ(ra.out, rb.out);
  int twins = 0;
  for (const Json& in : listJson(h)) twins += in["name"].get<std::string>().starts_with("twin");
  EXPECT_EQ(twins, 1);
}

// A start that must download the engine again (its creation was interrupted) uses the
// configured manifest, also when that one comes slowly and the command runs the manager itself.
TEST(Manifest, AStartThatDownloadsWaitsForTheConfiguredManifest) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  TestHTTPServer server;
  const std::string text = base::ReadFile(mirror.ManifestPath()).value();
  server.server().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    server.SlowSleep(1500ms);
    res.set_content(text, "application/json");
  });
  server.Start();
  CliHarness h(server.URL("/manifest.json"));
  const std::string version = mirror.Versions("redis").front();
  ASSERT_EQ(
      h.Run({"new", "redis@" + version, "--name", "cache", "--port", std::to_string(FreePort())})
          .code,
      0);
  fs::remove_all(h.root() / "engines" / ("redis-" + version));
  const Ran r = h.Run({"start", "cache"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "cache: running\n");
}

// `logs -f` in another terminal only follows files: other commands need not wait for it.
TEST(DataRootLock, FollowingLogsLetsOtherCommandsRun) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  CliHarness h(manifestURL(mirror));
  ASSERT_EQ(h.Run({"new", "redis", "--name", "cache", "--port", std::to_string(FreePort())}).code,
            0);
  int out = -1;
  const pid_t follow = CliHarness::Spawn({KELVARION_EXE, "logs", "-f", "cache"}, h.Env(), &out);
  ASSERT_GT(follow, 0);  // never kill(-1, …)
  std::string seen;
  char c;
  while (seen.find('\n') == std::string::npos && ::read(out, &c, 1) == 1) seen += c;
  std::this_thread::sleep_for(300ms);  // into the following
  const Ran r = h.Run({"start", "cache"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("waiting for another kelvarion command")));
  // The follower still runs, and shows what the start wrote.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(::waitpid(follow, nullptr, WNOHANG), 0);
  ::kill(follow, SIGTERM);
  char buf[4096];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
  ::waitpid(follow, nullptr, 0);
  ::close(out);
  EXPECT_THAT(seen, HasSubstr("Ready to accept connections"));
}

// A server started by a command writes on after the command has ended: the log keeper it
// left behind trims its log until the server stops, or until serve takes the data root over
// (which it then does not have to wait for).
TEST(LogKeeper, LogsOfServersACommandLeftRunningStaySmall) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  CliHarness h(manifestURL(mirror));
  ASSERT_EQ(h.Run({"log-limit", "1"}).code, 0);
  ASSERT_EQ(h.Run({"new", "redis", "--name", "cache", "--port", std::to_string(FreePort())}).code,
            0);
  const fs::path keeperFile = h.root() / "kelvarion-logs.lock";
  // The keeper's process id, once one holds the data root's keeper file.
  auto keeperPid = [&]() -> int {
    for (int i = 0; i < 100; ++i) {
      auto text = base::ReadFile(keeperFile.string());
      if (text && !text->empty() && process::Alive(std::atoi(text->c_str())))
        return std::atoi(text->c_str());
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  };
  auto endsWithin10s = [](int pid) {
    for (int i = 0; i < 100 && process::Alive(pid); ++i) std::this_thread::sleep_for(100ms);
    return !process::Alive(pid);
  };

  for (const bool byServe : {false, true}) {
    SCOPED_TRACE(byServe ? "serve takes over" : "the server stops");
    const Ran started = h.Run({"start", "cache"});
    ASSERT_EQ(started.code, 0) << started.err;
    const int keeper = keeperPid();
    ASSERT_GT(keeper, 0) << "no log keeper after the command ended";
    fs::path log;
    for (const auto& e : fs::recursive_directory_iterator(h.root())) {
      if (e.path().filename() == "redis.log") log = e.path();
    }
    ASSERT_FALSE(log.empty());
    {
      std::ofstream out(log, std::ios::app);
      for (int i = 0; i < 60000; ++i) out << "line " << i << " written while no command ran\n";
    }
    ASSERT_GT(fs::file_size(log), 2u << 20);
    for (int i = 0; i < 100 && fs::file_size(log) > (1u << 20); ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_LE(fs::file_size(log), 1u << 20);
    EXPECT_LE(fs::file_size(log.string() + ".1"), 1u << 20);

    if (byServe) {
      std::string first;
      EXPECT_TRUE(h.StartServe(&first)) << first;
      EXPECT_TRUE(endsWithin10s(keeper)) << "the keeper runs on beside serve";
      h.StopServe();
    } else {
      ASSERT_EQ(h.Run({"stop", "cache"}).code, 0);
      EXPECT_TRUE(endsWithin10s(keeper)) << "the keeper runs on with no server left";
    }
  }
}

}  // namespace
}  // namespace kelvarion::testing
