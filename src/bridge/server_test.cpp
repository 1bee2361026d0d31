/*
 * Tests ParseListen and MakeToken directly, then drive a live bridge over HTTP through
 * BridgeFixture. The HTTP tests cover refusals by token, Host, Origin, method name and argument
 * shape; calls and the event stream; page files and the index marker; the quit question answered
 * through /api/dialog; and replacement of bytes that are not UTF-8. Tests that check events start
 * reading the stream before the calls that cause them, and compare the stream text exactly, so the
 * order in which the app emits events is part of what they check.
 */
#include "bridge/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "bridge/bridge_fake_test_support.h"

namespace kelvarion::bridge {
namespace {

using domain::Json;
using testing::BridgeFixture;
using ::testing::HasSubstr;

TEST(Listen, OnlyLoopbackAddresses) {
  const struct {
    const char* in;
    const char* host;
    int port;
  } good[] = {{"127.0.0.1:8080", "127.0.0.1", 8080},
              {"localhost:0", "127.0.0.1", 0},
              {"127.1.2.3:65535", "127.1.2.3", 65535},
              {"9000", "127.0.0.1", 9000}};
  for (const auto& g : good) {
    auto a = ParseListen(g.in);
    ASSERT_TRUE(a) << g.in << ": " << a.error().message();
    EXPECT_EQ(a->host, g.host);
    EXPECT_EQ(a->port, g.port);
  }
  for (const char* bad : {"0.0.0.0:8080", "192.168.1.2:80", "example.com:80", ":80",
                          "127.0.0.1:http", "127.0.0.1:70000", "[::]:80"}) {
    EXPECT_FALSE(ParseListen(bad)) << bad;
  }
  // The host is checked before the port is parsed, so a non-loopback host gets this message
  // whatever its port.
  EXPECT_THAT(ParseListen("0.0.0.0:1").error().message(), HasSubstr("only loopback addresses"));
}

// The variable is cleared first so MakeToken takes the random branch: 32 bytes as two hex digits
// each give 64 characters, and two draws must differ.
TEST(Token, FromTheEnvironmentOrRandom) {
  kelvarion::testing::EnvGuard env;
  env.Set("KELVARION_TOKEN", nullptr);
  const std::string a = MakeToken(), b = MakeToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  // A set variable is returned as it is, without the length or hex check that ServeToken applies
  // to a stored token.
  env.Set("KELVARION_TOKEN", "fixed");
  EXPECT_EQ(MakeToken(), "fixed");
}

// A second server (another data root's serve) on a port in use is refused, not let share it.
TEST(Bridge, APortInUseIsRefused) {
  BridgeFixture b;
  const int port = b.server->port();
  // Listen sets SO_REUSEADDR but not SO_REUSEPORT, so binding the fixture's own port fails, and
  // the message names the host and port asked for.
  auto second = Server::Listen({"127.0.0.1", port}, "other-token",
                               std::make_shared<app::Bindings>(b.app), nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "listen on 127.0.0.1:" + std::to_string(port) + ": address in use or not available");
}

// Every case must be refused before the binding creates anything, which the empty instance list
// afterwards shows. 401 and 403 come from ScreenHead before the body is read, 404 from
// bindings_->Has, and 400 from DecodeArguments or a kBadArguments result.
TEST(Bridge, RefusalsNeverReachTheManager) {
  BridgeFixture b;
  const std::string create = R"([{"engine": "redis"}])";
  const struct {
    const char* name;
    std::string method;
    std::string body;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", "CreateInstance", create, {}, 401},
      {"wrong token", "CreateInstance", create, {{"Authorization", "Bearer nope"}}, 401},
      {"foreign host",
       "CreateInstance",
       create,
       {{"Authorization", "Bearer secret-token"}, {"Host", "evil.example:80"}},
       403},
      {"foreign origin",
       "CreateInstance",
       create,
       {{"Authorization", "Bearer secret-token"}, {"Origin", "http://evil.example"}},
       403},
      {"unknown method", "DropEverything", "[]", {{"Authorization", "Bearer secret-token"}}, 404},
      {"not json", "CreateInstance", "{{", {{"Authorization", "Bearer secret-token"}}, 400},
      {"not an array",
       "CreateInstance",
       R"({"engine": "redis"})",
       {{"Authorization", "Bearer secret-token"}},
       400},
      {"wrong argument",
       "CreateInstance",
       R"([{"engine": 7}])",
       {{"Authorization", "Bearer secret-token"}},
       400},
      {"wrong count", "CreateInstance", "[]", {{"Authorization", "Bearer secret-token"}}, 400},
      {"nested too deep",
       "CreateInstance",
       std::string(60000, '[') + std::string(60000, ']'),
       {{"Authorization", "Bearer secret-token"}},
       400},
  };
  for (const auto& c : cases) {
    auto r = b.client().Post("/api/call/" + c.method, c.headers, c.body, "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
  EXPECT_TRUE(b.f.m->ListInstances()->empty());
  // ScreenHead lets a GET go on, so the event stream's missing token is caught by the handler's
  // own authorised check.
  auto events = b.client().Get("/api/events");
  EXPECT_EQ(events->status, 401);
  // The Host check also covers page files, which otherwise need no token.
  auto foreign = b.client().Get("/", {{"Host", "attacker.test:80"}});
  EXPECT_EQ(foreign->status, 403);
}

TEST(Bridge, CallsAndEventStream) {
  BridgeFixture b;
  // A call the app rejects still gets HTTP 200; only the "error" key in place of "result" tells it
  // apart.
  EXPECT_EQ(b.callOK("ListInstances", "[]").dump(), R"({"result":null})");
  EXPECT_EQ(b.callOK("UpdateInstance", R"(["x", "", 1])").dump(),
            R"({"error":"instance name cannot be empty"})");
  EXPECT_EQ(b.callOK("GetInstance", R"(["x"])").dump(), R"({"error":"no instance with id \"x\""})");
  // The same-origin page may send its Origin.
  auto withOrigin =
      b.client().Post("/api/call/GetAppVersion",
                      {{"Authorization", "Bearer secret-token"},
                       {"Origin", "http://127.0.0.1:" + std::to_string(b.server->port())}},
                      "[]", "application/json");
  ASSERT_TRUE(withOrigin);
  EXPECT_EQ(withOrigin->body, R"({"result":"0.2.1-beta"})");

  b.ReadEvents();
  const Json created =
      b.callOK("CreateInstance", R"([{"name": "Cache", "engine": "redis", "port": 27101}])");
  const std::string id = created["result"]["id"];
  b.f.WaitSettled(id);
  EXPECT_EQ(b.callOK("StartInstance", "[\"" + id + "\"]").dump(), R"({"result":null})");
  // The pause gives the last status event time to reach the stream before it is stopped and read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string stream = b.StopAndTakeEvents();

  // Download progress and completion come between the created instance's "stopped" status and the
  // start's "starting" and "running", each as one event line and one data line with a blank line
  // after.
  const std::string want =
      "event: download:progress\ndata: "
      "[{\"engine\":\"redis\",\"version\":\"7.0.15\",\"bytes_done\":0,\"bytes_total\":0,"
      "\"percent\":100.0,\"phase\":\"initializing\",\"message\":\"Initializing database...\"}]\n\n"
      "event: instance:status\ndata: [\"" +
      id +
      "\",\"stopped\"]\n\n"
      "event: download:complete\ndata: [\"redis\",\"7.0.15\"]\n\n"
      "event: instance:status\ndata: [\"" +
      id +
      "\",\"starting\"]\n\n"
      "event: instance:status\ndata: [\"" +
      id + "\",\"running\"]\n\n";
  EXPECT_EQ(stream, want);
}

TEST(Bridge, PageFilesNeedNoTokenAndTheIndexIsMarked) {
  BridgeFixture b;
  auto index = b.client().Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  // The index's empty placeholder meta tag is replaced by the content="http" marker, which tells
  // the page it talks to this bridge.
  EXPECT_EQ(index->body,
            "<html><head><meta name=\"kelvarion-bridge\" content=\"http\" "
            "/><title>K</title></head></html>");
  auto js = b.client().Get("/assets/app.js");
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript");
  EXPECT_EQ(b.client().Get("/assets/missing.js")->status, 404);
  // A GET under /api/ hits the JSON 404 route before the catch-all page route can look for a file.
  EXPECT_EQ(b.client().Get("/api/nothing")->status, 404);
}

TEST(Bridge, QuitThroughThePageIsRefusedWhileInstancesRun) {
  BridgeFixture b;
  const Json created = b.callOK("CreateInstance", R"([{"engine": "redis"}])");
  const std::string id = created["result"]["id"];
  b.f.WaitSettled(id);
  b.callOK("StartInstance", "[\"" + id + "\"]");
  b.callOK("ConfirmAndQuit", "[]");
  EXPECT_FALSE(b.app->IsQuitting());
  EXPECT_EQ(b.f.Stored(id).Status, "running");
}

// Polls `done` every 20 ms for up to `limit`; whether it held.
bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The quit question goes to the open page as "dialog:question"; the page's answer decides.
TEST(Bridge, QuitWithRunningInstancesAsksTheOpenPageAndFollowsItsAnswer) {
  BridgeFixture b;
  const Json created = b.callOK("CreateInstance", R"([{"engine": "redis", "name": "Cache"}])");
  const std::string id = created["result"]["id"];
  b.f.WaitSettled(id);
  b.callOK("StartInstance", "[\"" + id + "\"]");
  b.ReadEvents();

  // The question as the window asks it, and its id from the event's data line.
  const auto ask = [&]() -> std::string {
    const size_t before = b.Events().size();
    std::string qid;
    const bool asked = poll(
        [&] {
          const std::string fresh = b.Events().substr(before);
          const size_t at = fresh.find("event: dialog:question\ndata: ");
          if (at == std::string::npos) return false;
          const size_t start = at + std::string("event: dialog:question\ndata: ").size();
          const Json q = Json::parse(fresh.substr(start, fresh.find('\n', start) - start))[0];
          EXPECT_EQ(q["title"], "Quit Kelvarion");
          EXPECT_THAT(q["message"].get<std::string>(),
                      HasSubstr("Cache (redis) is currently running."));
          EXPECT_EQ(q["buttons"], Json::array({"Quit and Stop", "Cancel"}));
          EXPECT_EQ(q["cancel_button"], "Cancel");
          qid = q["id"];
          return true;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(asked) << b.Events();
    return qid;
  };
  const auto answer = [&](const std::string& qid, const std::string& text) {
    httplib::Headers h{{"Authorization", "Bearer " + b.token}};
    return b.client().Post("/api/dialog/" + qid, h, Json::array({text}).dump(), "application/json");
  };

  // The quit call waits for the page's answer, so it runs on its own thread while this one finds
  // the question and answers it.
  std::thread quit([&] { b.callOK("ConfirmAndQuit", "[]"); });
  std::string qid = ask();
  EXPECT_EQ(answer(qid, "Cancel")->status, 200);
  quit.join();
  EXPECT_FALSE(b.app->IsQuitting());
  EXPECT_EQ(b.f.Stored(id).Status, "running");
  // Once answered, the question no longer waits, so Questions::Answer fails and the route answers
  // 404.
  EXPECT_EQ(answer(qid, "Quit and Stop")->status, 404);  // answered already
  EXPECT_THAT(b.Events(), HasSubstr("event: dialog:closed\ndata: [\"" + qid + "\"]"));

  quit = std::thread([&] { b.callOK("ConfirmAndQuit", "[]"); });
  qid = ask();
  // A wrong token is refused 401 before the body is read, and the question keeps waiting for the
  // real answer that follows.
  httplib::Headers wrongToken{{"Authorization", "Bearer nope"}};
  EXPECT_EQ(b.client()
                .Post("/api/dialog/" + qid, wrongToken, R"(["Quit and Stop"])", "application/json")
                ->status,
            401);
  EXPECT_EQ(answer(qid, "Quit and Stop")->status, 200);
  quit.join();
  EXPECT_TRUE(b.app->IsQuitting());
}

TEST(Bridge, LogsThatAreNotUTF8AreReturnedWithReplacements) {
  BridgeFixture b;
  const Json created = b.callOK("CreateInstance", R"([{"engine": "redis"}])");
  const std::string id = created["result"]["id"];
  b.f.WaitSettled(id);
  const std::string logDir = created["result"]["log_dir"];
  std::filesystem::create_directories(logDir);
  // Bytes 0xE9, 0xFF and 0xFE are each invalid UTF-8 where they stand: 0xE9 starts a three-byte
  // sequence that a space interrupts.
  kelvarion::testing::WriteFile(std::filesystem::path(logDir) / "redis.log",
                                "caf\xE9 started\n\xFF\xFEready\n");
  const Json logs = b.callOK("GetLogs", "[\"" + id + "\", 10]");
  // Each invalid byte becomes U+FFFD, whose UTF-8 form is EF BF BD, so the two bytes before
  // "ready" give two replacements.
  EXPECT_EQ(logs["result"], "caf\xEF\xBF\xBD started\n\xEF\xBF\xBD\xEF\xBF\xBDready\n");
}

}  // namespace
}  // namespace kelvarion::bridge
