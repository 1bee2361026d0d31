// What the bridge takes from a client, whoever it is: a bounded number of event streams,
// bounded request heads and bodies, and nothing at all of a refused request's body, so
// that neither a wrong token nor a flood costs the server memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "bridge/bridge_fake_test_support.h"

namespace kelvarion::bridge {
namespace {

using testing::BridgeFixture;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::RawConn;
using ::testing::StartsWith;

TEST(BridgeLimits, SixteenEventStreamsLeaveCallsServedAndTheSeventeenthIsRefused) {
  BridgeFixture b;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(b.server->port()) + "\r\n";
  const std::string events = "GET /api/events?token=secret-token HTTP/1.1\r\n" + host + "\r\n";
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 16; ++i) {
    streams.push_back(std::make_unique<RawConn>(b.server->port()));
    streams.back()->Send(events);
    EXPECT_THAT(streams.back()->ReadUntil("\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200")) << i;
  }
  // Calls still find workers while every stream is open.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(b.callOK("GetAppVersion", "[]").dump(), R"({"result":"0.2.1-beta"})");

  RawConn extra(b.server->port());
  extra.Send(events);
  const std::string refused = extra.ReadUntil("streams\"}");
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(refused, HasSubstr(R"({"error":"too many event streams"})"));
}

TEST(BridgeLimits, LargeBodiesAreRefusedUnreadAndTheTokenComesFirst) {
  BridgeFixture b;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(b.server->port()) + "\r\n";
  const struct {
    std::string auth;
    std::string length;
    std::string status;
  } cases[] = {
      {"Authorization: Bearer secret-token\r\n", "2000000", "HTTP/1.1 413"},
      {"Authorization: Bearer secret-token\r\n", "1048577", "HTTP/1.1 413"},
      {"Authorization: Bearer wrong\r\n", "2000000", "HTTP/1.1 401"},
      {"", "268435456", "HTTP/1.1 401"},
  };
  for (const auto& c : cases) {
    // Only the head is sent: the answer comes without the body ever being read.
    RawConn conn(b.server->port());
    conn.Send("POST /api/call/GetAppVersion HTTP/1.1\r\n" + host + c.auth +
              "Content-Length: " + c.length + "\r\nContent-Type: application/json\r\n\r\n");
    EXPECT_THAT(conn.ReadUntil("\r\n\r\n"), ::testing::StartsWith(c.status)) << c.length;
  }
  // A body just under the limit is read and judged as usual.
  auto near = b.call("GetAppVersion", "[" + std::string(1000000, ' ') + "]", b.token);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->status, 200);
  auto over = b.call("GetAppVersion", "[" + std::string(2 << 20, ' ') + "]", b.token);
  EXPECT_TRUE(!over || over->status == 413);
}

// A field of /proc/self/status ("VmRSS", "VmHWM") in KiB.
long statusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Four senders with a wrong token and one with the right token but too large a body, all
// at once, each announcing and sending 256 MiB: the refusals are answered, the bodies are
// never kept (the process's peak stays within 64 MiB of where it began, the client side's
// buffers included), and the right token's calls go on working.
TEST(BridgeLimits, RefusedBodiesOfHundredsOfMiBAreNeverKept) {
  BridgeFixture b;
  constexpr uint64_t kBody = 256ull << 20;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(b.server->port()) + "\r\n";
  const struct {
    std::string auth;
    std::string answer;
  } senders[] = {
      {"Authorization: Bearer wrong\r\n", R"({"error":"unauthorized"})"},
      {"Authorization: Bearer wrong\r\n", R"({"error":"unauthorized"})"},
      {"Authorization: Bearer wrong\r\n", R"({"error":"unauthorized"})"},
      {"Authorization: Bearer wrong\r\n", R"({"error":"unauthorized"})"},
      {"Authorization: Bearer secret-token\r\n", R"({"error":"request body too large"})"},
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (size_t i = 0; i < std::size(senders); ++i)
    conns.push_back(std::make_unique<RawConn>(b.server->port()));

  const long before = statusKiB("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts over from here
  std::vector<std::string> answers(std::size(senders));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(senders); ++i) {
    threads.emplace_back([&, i] {
      conns[i]->Send("POST /api/call/ListInstances HTTP/1.1\r\n" + host + senders[i].auth +
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(kBody) +
                     "\r\n\r\n");
      conns[i]->SendFiller(kBody);
      answers[i] = conns[i]->ReadToEnd().first;
    });
  }
  for (auto& t : threads) t.join();
  const long peak = statusKiB("VmHWM"), after = statusKiB("VmRSS");

  EXPECT_LE(peak - before, 64 << 10) << "KiB before " << before << ", peak " << peak;
  EXPECT_LE(after - before, 64 << 10) << "KiB before " << before << ", after " << after;
  for (size_t i = 0; i < std::size(senders); ++i) {
    // The server closes while the client still sends: the answer may be lost to the reset,
    // but when it arrives it is the refusal.
    if (!answers[i].empty()) {
      EXPECT_THAT(answers[i], EndsWith(senders[i].answer)) << i;
    }
  }
  EXPECT_EQ(b.callOK("ListInstances", "[]").dump(), R"({"result":null})");
}

// Requests that end their connection: their answer, then the end, with nothing of what
// they send kept on the way. The client sends all and then says it is done.
TEST(BridgeLimits, RequestsThatEndTheirConnection) {
  BridgeFixture b;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(b.server->port()) + "\r\n";
  const std::string token = "Authorization: Bearer secret-token\r\n";
  const std::string filler(100 << 10, 'a');
  std::string manyHeaders, chunks;
  for (int i = 0; i < 12000; ++i) manyHeaders += "A: b\r\n";
  for (int i = 0; i < 11; ++i) chunks += "19000\r\n" + filler + "\r\n";  // 11 × 100 KiB
  const struct {
    const char* name;
    std::string request;
    std::string status;
    std::string answer;
  } cases[] = {
      {"endless request line", "GET /" + filler, "HTTP/1.1 431",
       R"({"error":"request head too large"})"},
      {"endless header", "GET / HTTP/1.1\r\n" + host + "X-Filler: " + filler, "HTTP/1.1 431",
       R"({"error":"request head too large"})"},
      {"many headers", "GET / HTTP/1.1\r\n" + host + manyHeaders, "HTTP/1.1 431",
       R"({"error":"request head too large"})"},
      {"a token of an earlier run, small body",
       "POST /api/call/ListInstances HTTP/1.1\r\n" + host +
           "Authorization: Bearer wrong\r\nContent-Length: 2\r\n\r\n[]",
       "HTTP/1.1 401", R"({"error":"unauthorized"})"},
      {"a post outside the API",
       "POST /upload HTTP/1.1\r\n" + host + "Content-Length: 102400\r\n\r\n" + filler,
       "HTTP/1.1 404", R"({"error":"not found"})"},
      {"another method",
       "PUT /api/call/ListInstances HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\n\r\n[]",
       "HTTP/1.1 404", R"({"error":"not found"})"},
      {"a chunked answer over the limit",
       "POST /api/dialog/q1 HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n" +
           chunks + "0\r\n\r\n",
       "HTTP/1.1 413", R"({"error":"request body too large"})"},
      {"an unknown method",
       "POST /api/call/DropEverything HTTP/1.1\r\n" + host + token +
           "Content-Length: 102400\r\n\r\n" + filler,
       "HTTP/1.1 404", R"({"error":"unknown method DropEverything"})"},
  };
  for (const auto& c : cases) {
    RawConn conn(b.server->port());
    conn.Send(c.request);
    conn.EndSending();
    const auto [answer, ended] = conn.ReadToEnd();
    EXPECT_THAT(answer, StartsWith(c.status)) << c.name;
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n")) << c.name;
    EXPECT_THAT(answer, EndsWith(c.answer)) << c.name;
    EXPECT_TRUE(ended) << c.name;
  }
  EXPECT_EQ(b.callOK("GetAppVersion", "[]").dump(), R"({"result":"0.2.1-beta"})");
}

}  // namespace
}  // namespace kelvarion::bridge
