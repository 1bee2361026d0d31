// The browser bridge over the real manager, store and engines: a Redis instance from the
// engine mirror is created, started, stopped and deleted through HTTP calls, and the event
// stream tells the whole story in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "bridge/bridge_test_support.h"
#include "paths/paths.h"
#include "ports/ports.h"
#include "process/process.h"
#include "support/engine_mirror.h"

namespace kelvarion::bridge {
namespace {

using domain::Json;
using kelvarion::testing::EngineMirror;
using kelvarion::testing::EngineSandbox;
using kelvarion::testing::TestHTTPServer;
using ::testing::HasSubstr;

// The manifest is served from a local HTTP server, so the manager learns the mirror's versions
// without reaching outside.
TEST(BridgeEngines, RedisThroughTheBridge) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  EngineSandbox box;
  TestHTTPServer files;
  mirror.Serve(files);
  files.Start();
  kelvarion::testing::EnvGuard env;
  env.Set("KELVARION_MANIFEST_URL", files.URL("/manifest.json"));

  testing::BridgeHarness b;
  b.Start([](std::shared_ptr<manager::EventSink> sink) {
    return manager::Manager::New(std::move(sink));
  });
  // The manager swaps in the fetched manifest in the background.
  const std::string version = mirror.Versions("redis").front();
  // Polls for up to 5 s (200 × 25 ms) until the first listed redis version is the mirror's first.
  for (int i = 0; i < 200 && b.callOK("AvailableVersions", R"(["redis"])")["result"][0] != version;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(b.callOK("ListInstances", "[]").dump(), R"({"result":null})");
  b.ReadEvents();

  const int port = kelvarion::testing::FreePort();
  // A free port is picked up front, so the instance and the later port checks share one known
  // number.
  const Json created = b.callOK(
      "CreateInstance", R"([{"name": "Cache", "engine": "redis", "version": "latest", "port": )" +
                            std::to_string(port) + "}]");
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string id = created["result"]["id"];
  // "latest" comes back resolved to the version the polling above waited for.
  EXPECT_EQ(created["result"]["version"], version);
  // Waits up to two minutes (2400 × 50 ms) for the download and initialisation to finish.
  for (int i = 0;
       i < 2400 && b.callOK("GetInstance", "[\"" + id + "\"]")["result"]["status"] == "downloading";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Once the instance holds the port, the port counts as taken in general but as acceptable for
  // that same instance.
  EXPECT_FALSE(b.callOK("CheckPort", "[" + std::to_string(port) + "]")["result"].get<bool>());
  EXPECT_TRUE(
      b.callOK("CheckPortForInstance", "[" + std::to_string(port) + ", \"" + id + "\"]")["result"]
          .get<bool>());
  // The expected events below show no status change here, so stopping when nothing runs emits
  // none.
  EXPECT_EQ(b.callOK("StopAll", "[]").dump(), R"({"result":null})");

  EXPECT_EQ(b.callOK("StartInstance", "[\"" + id + "\"]").dump(), R"({"result":null})");
  // The client comes from the installed version's engine folder.
  const std::string bin = paths::EnginePath("redis", version) + "/bin";
  // The password from the connection details, in the client's own variable.
  const std::string password =
      b.callOK("ConnectionDetails", "[\"" + id + "\"]")["result"]["password"].get<std::string>();
  process::Command cli{
      bin + "/redis-cli", {"-p", std::to_string(port), "PING"}, process::Environ(), ""};
  cli.Env.push_back("REDISCLI_AUTH=" + password);
  // PONG shows that the server accepted the password.
  const process::Output pong = process::RunCapture(cli);
  EXPECT_THAT(pong.Text, HasSubstr("PONG"));
  EXPECT_EQ(b.callOK("StopInstance", "[\"" + id + "\"]").dump(), R"({"result":null})");
  EXPECT_EQ(b.callOK("DeleteInstance", "[\"" + id + "\"]").dump(), R"({"result":null})");
  // Deleting removes the instance folder as well as the record.
  EXPECT_FALSE(std::filesystem::exists(paths::InstancePath(id)));
  EXPECT_EQ(b.callOK("GetInstance", "[\"" + id + "\"]").dump(),
            R"({"error":"no instance with id \")" + id + R"(\""})");
  // Port 80 is below the allowed range. The raw string needs its own delimiter because the message
  // contains `)"`.
  EXPECT_EQ(b.callOK("CreateInstance", R"([{"engine": "redis", "port": 80}])").dump(),
            R"j({"error":"port 80 is out of valid range (1024–65535)"})j");

  // The event stream: download phases, initialisation, the creation's end, then start and stop.
  const std::string stream = b.StopAndTakeEvents();
  std::vector<std::string> seen;
  size_t at = 0;
  // Each event is an "event: name" line followed by a "data: " line holding a JSON array of
  // arguments. Setting at to the end of the name line resumes the search after it.
  while ((at = stream.find("event: ", at)) != std::string::npos) {
    const size_t end = stream.find('\n', at);
    std::string name = stream.substr(at + 7, end - at - 7);
    const size_t data = stream.find("data: ", end);
    const Json args = Json::parse(stream.substr(data + 6, stream.find('\n', data) - data - 6));
    // Progress events carry their phase in the first argument's "phase" field, and status events
    // carry the new status as the second argument.
    if (name == "download:progress") name += " " + args[0]["phase"].get<std::string>();
    if (name == "instance:status") name += " " + args[1].get<std::string>();
    // Consecutive repeats collapse into one, so many progress events of one phase count once.
    if (seen.empty() || seen.back() != name) seen.push_back(name);
    at = end;
  }
  EXPECT_THAT(
      seen, ::testing::ElementsAre("download:progress downloading", "download:progress verifying",
                                   "download:progress extracting", "download:progress initializing",
                                   "instance:status stopped", "download:complete",
                                   "instance:status starting", "instance:status running",
                                   "instance:status stopping", "instance:status stopped"));
}

}  // namespace
}  // namespace kelvarion::bridge
