// `kelvarion serve` ended with SIGTERM while an engine download, a creation job and a page
// call waiting for that download are in flight, with a real Redis server running: the
// program ends with status 0 well before its 25 s watchdog, and no server outlives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "process/process.h"
#include "support/engine_mirror.h"

namespace kelvarion {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::EngineMirror;
using testing::TestHTTPServer;

constexpr const char* kToken = "quit-test-token";

// Every "url" of the engine's archives in the manifest text replaced by `url`.
std::string withArchiveOf(const std::string& manifest, const std::string& engine,
                          const std::string& url) {
  // Each platform entry of each version of that engine gets the same address, which lets the test
  // send every PostgreSQL archive to the slow route. Parsing throws if the manifest text is not
  // JSON.
  Json m = Json::parse(manifest);
  for (Json& v : m["engines"][engine]["versions"]) {
    for (auto& [platform, entry] : v["platforms"].items()) entry["url"] = url;
  }
  return m.dump();
}

// Runs `kelvarion serve` as a child process on the given loopback port, with its own data folder,
// manifest address and token. Its output is appended to serve.log, which sits beside the data
// folder rather than inside it.
class Program {
 public:
  Program(const fs::path& dataDir, const std::string& manifestURL, int port) : port_(port) {
    std::vector<std::string> env = process::Environ();
    env.push_back("KELVARION_DATA_DIR=" + dataDir.string());
    env.push_back("KELVARION_MANIFEST_URL=" + manifestURL);
    env.push_back(std::string("KELVARION_TOKEN=") + kToken);
    log_ = (dataDir.parent_path() / "serve.log").string();
    auto out = process::OpenAppend(log_);
    // Throws if the launch fails, since value() is taken without a check.
    pid_ =
        process::Launch(
            process::Command{
                KELVARION_EXE, {"serve", "--listen", "127.0.0.1:" + std::to_string(port)}, env, ""},
            out->get())
            .value();
  }
  // EndOfLaunched gives a value once the child has ended. SIGKILL is sent only when it has none,
  // so a test that already saw the end sends no signal.
  ~Program() {
    if (!process::EndOfLaunched(pid_)) ::kill(pid_, SIGKILL);
  }

  // A failed connection or a read timeout becomes {"error": "no answer"} instead of an exception.
  // A body that is not JSON still makes parse throw.
  Json call(const std::string& method, const Json& args, int timeoutSeconds = 60) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(timeoutSeconds, 0);
    auto r = c.Post("/api/call/" + method, {{"Authorization", std::string("Bearer ") + kToken}},
                    args.dump(), "application/json");
    if (!r) return Json{{"error", "no answer"}};
    return Json::parse(r->body);
  }

  // The two-second timeout keeps each readiness poll short while the server is still starting.
  bool answers() { return call("ListInstances", Json::array(), 2).contains("result"); }

  int pid() const { return pid_; }
  std::string log() const {
    std::ifstream f(log_);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

 private:
  int port_;
  int pid_ = 0;
  std::string log_;
};

// Polls f every 50 ms and gives false once the limit has passed. f is tried before any sleep, so a
// check that already holds costs no wait.
template <typename F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(Quit, SigtermDuringADownloadEndsCleanlyAndLeavesNoServer) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  testing::TempDir dir;

  // The mirror serves Redis at full speed; PostgreSQL archives arrive a byte at a time.
  std::atomic<bool> ending{false};
  TestHTTPServer files;
  // The slow route writes one gzip magic byte every 100 ms and goes on until `ending` is set. Any
  // download of it therefore stays in flight for as long as the test wants.
  files.server().Get("/slow.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/gzip", [&](size_t, httplib::DataSink& sink) {
      // Returning false ends the response, which releases the waiting call's connection once the
      // program is gone.
      if (ending) return false;
      sink.write("\x1f", 1);
      files.SlowSleep(std::chrono::milliseconds(100));
      return true;
    });
  });
  mirror.Serve(files);
  files.Start();
  TestHTTPServer manifest;
  const std::string text =
      withArchiveOf(mirror.ManifestFor("http://127.0.0.1:" + std::to_string(files.port())),
                    "postgresql", files.URL("/slow.tar.gz"));
  manifest.server().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "application/json");
  });
  manifest.Start();

  // The data root is a subfolder, so serve.log and the test's temporary folder stay outside the
  // path searched for in /proc below.
  Program p(dir.path() / "root", manifest.URL("/manifest.json"), testing::FreePort());
  ASSERT_TRUE(eventually([&] { return p.answers(); }, std::chrono::seconds(30))) << p.log();
  const std::string redisVersion = mirror.Versions("redis").front();
  // This waits until the program has read the manifest, so that Redis's first version appears as
  // the newest available one.
  ASSERT_TRUE(eventually(
      [&] { return p.call("AvailableVersions", {"redis"})["result"][0] == redisVersion; }));

  // A running Redis server.
  Json cache =
      p.call("CreateInstance",
             {{{"name", "Cache"}, {"engine", "redis"}, {"version", "latest"}, {"port", 0}}});
  ASSERT_TRUE(cache.contains("result")) << cache.dump();
  const std::string cacheID = cache["result"]["id"];
  // Creation runs as a job, and the status turns to "stopped" when its setup is done.
  ASSERT_TRUE(eventually(
      [&] { return p.call("GetInstance", {cacheID})["result"]["status"] == "stopped"; }));
  ASSERT_EQ(p.call("StartInstance", {cacheID}).dump(), R"({"result":null})") << p.log();
  const int redisPid = p.call("GetInstance", {cacheID})["result"]["pid"];
  ASSERT_GT(redisPid, 0);

  // A creation stuck in its download, and a page call waiting for the same download.
  Json pg = p.call("CreateInstance",
                   {{{"name", "Main"}, {"engine", "postgresql"}, {"version", ""}, {"port", 0}}});
  ASSERT_TRUE(pg.contains("result")) << pg.dump();
  const std::string version = pg["result"]["version"];
  // The call blocks on the slow download, so it runs on its own thread. It ends when the program
  // dies or the route stops, because call() turns a lost connection into an error object.
  std::thread waiting([&] { (void)p.call("DownloadEngine", {"postgresql", version}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // `ending` is set only after the end is seen. The slow download therefore stays open through the
  // whole shutdown, and the program has to abandon it itself.
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  std::optional<base::Status> end;
  EXPECT_TRUE(eventually([&] { return (end = process::EndOfLaunched(p.pid())).has_value(); },
                         std::chrono::seconds(40)));
  ending = true;
  waiting.join();
  ASSERT_TRUE(end.has_value());
  // The inner status holds a value only for a clean exit; otherwise its message and the log are
  // printed.
  EXPECT_TRUE(end->has_value()) << end->error().message() << "\n" << p.log();
  EXPECT_FALSE(process::Alive(redisPid)) << "the Redis server outlived the program";
  // Nothing started from the data root is left.
  for (const auto& e : fs::directory_iterator("/proc")) {
    // The scan fails on any process whose command line names the data root, whichever engine or
    // helper started it.
    std::ifstream f(e.path() / "cmdline");
    const std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(cmd.find((dir.path() / "root").string()), std::string::npos)
        << e.path() << ": " << cmd;
  }
}

}  // namespace
}  // namespace kelvarion
