/*
 * Tests ParseCall on accepted and refused messages, and EventGate on holding events, reopening
 * after a reload and capping its queue.
 */
#include "shell/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvarion::shell {
namespace {

using domain::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A missing "args", a null "args" and an empty "args" all give an empty array. Unknown keys such
// as "extra" are ignored.
TEST(ParseCall, TakesTheMethodAndItsArguments) {
  const struct {
    const char* message;
    const char* method;
    Json args;
  } cases[] = {
      {R"({"method":"GetAppVersion","args":[]})", "GetAppVersion", Json::array()},
      {R"({"method":"GetAppVersion"})", "GetAppVersion", Json::array()},
      {R"({"method":"ListInstances","args":null})", "ListInstances", Json::array()},
      {R"({"method":"GetLogs","args":["id",200]})", "GetLogs", Json::array({"id", 200})},
      {R"({"method":"CreateInstance","args":[{"engine":"redis","port":6380}]})", "CreateInstance",
       Json::array({Json{{"engine", "redis"}, {"port", 6380}}})},
      {R"({"method":"__ready","args":[],"extra":1})", "__ready", Json::array()},
  };
  // Each failure message names the case and the parse error, so a failing table row can be found
  // quickly.
  for (const auto& c : cases) {
    auto call = ParseCall(c.message);
    ASSERT_TRUE(call) << c.message << ": " << call.error().message();
    EXPECT_EQ(call->method, c.method) << c.message;
    EXPECT_EQ(call->args, c.args) << c.message;
  }
}

// Each case checks only that the error text contains the expected substring, not the full message.
TEST(ParseCall, RefusesWhatIsNotACall) {
  const struct {
    std::string message;
    const char* error;
  } cases[] = {
      {"", "must be an object"},
      {"not json", "must be an object"},
      {R"(["GetAppVersion"])", "must be an object"},
      {R"("GetAppVersion")", "must be an object"},
      {R"({"args":[]})", "method's name"},
      {R"({"method":7})", "method's name"},
      {R"({"method":""})", "method's name"},
      {R"({"method":"GetLogs","args":{"id":"x"}})", "GetLogs: arguments must be an array"},
      {R"({"method":"GetLogs","args":"x"})", "GetLogs: arguments must be an array"},
      // Nested past what the code that copies and prints a value can follow by recursion.
      {R"({"method":"GetLogs","args":)" + std::string(100000, '['), "nested deeper than 64 levels"},
  };
  // ASSERT stops before error() is read when a message was wrongly accepted.
  for (const auto& c : cases) {
    auto call = ParseCall(c.message);
    ASSERT_FALSE(call) << c.message;
    EXPECT_THAT(call.error().message(), HasSubstr(c.error)) << c.message;
  }
}

// Reduces events to their names so ElementsAre can compare the order.
std::vector<std::string> names(const std::vector<PageEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// Events offered before Open come back in order. After Open, events pass at once and nothing is
// queued.
TEST(EventGate, HoldsEventsUntilThePageIsReadyThenDeliversThemInOrder) {
  EventGate gate;
  EXPECT_FALSE(gate.Offer({"instance:status", Json::array({"a", "running"})}));
  EXPECT_FALSE(gate.Offer({"download:progress", Json::array({Json::object()})}));
  EXPECT_FALSE(gate.IsOpen());

  // Open empties the queue, which is why the second Open below returns nothing.
  const std::vector<PageEvent> held = gate.Open();
  EXPECT_THAT(names(held), ElementsAre("instance:status", "download:progress"));
  EXPECT_EQ(held[0].args, Json::array({"a", "running"}));

  // Ready: events pass at once, nothing stays behind.
  auto now = gate.Offer({"download:complete", Json::array({"redis", "7.0.0"})});
  ASSERT_TRUE(now);
  EXPECT_EQ(now->name, "download:complete");
  EXPECT_TRUE(gate.Open().empty());
}

// Close after Open queues events again until the next Open.
TEST(EventGate, AReloadHoldsEventsAgainUntilTheNextReady) {
  EventGate gate;
  (void)gate.Open();
  gate.Close();
  EXPECT_FALSE(gate.Offer({"instance:error", Json::array({"a", "boom"})}));
  EXPECT_THAT(names(gate.Open()), ElementsAre("instance:error"));
}

// Offers kMaxQueued + 5 events numbered 0 to kMaxQueued + 4, so the oldest five, 0 to 4, are
// dropped.
TEST(EventGate, APageThatNeverGetsReadyKeepsOnlyTheNewestEvents) {
  EventGate gate;
  for (size_t i = 0; i < EventGate::kMaxQueued + 5; ++i) {
    (void)gate.Offer({"download:progress", Json::array({i})});
  }
  const std::vector<PageEvent> held = gate.Open();
  ASSERT_EQ(held.size(), EventGate::kMaxQueued);
  // The newest kept event, and the last in the list, is number kMaxQueued + 4, while the oldest
  // kept is number 5.
  EXPECT_EQ(held.front().args, Json::array({5}));
  EXPECT_EQ(held.back().args, Json::array({EventGate::kMaxQueued + 4}));
}

}  // namespace
}  // namespace kelvarion::shell
