#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <latch>
#include <optional>
#include <set>

#include "domain/catalogue.h"
#include "manager/fake_test_support.h"
#include "ports/ports.h"

namespace kelvarion::manager {
namespace {

using testing::Fixture;
using Listener = testing::PortHeld;

TEST(Names, SuggestionsAreMadeUniqueIgnoringCase) {
  Fixture f;
  Manager& m = f.Open();
  EXPECT_EQ(m.SuggestName("postgresql", "16.4"), "Postgres 16.4");
  f.Create("postgresql", "postgres 16.4");
  EXPECT_EQ(m.SuggestName("postgresql", "16.4"), "Postgres 16.4 (2)");
  f.Create("postgresql", "Postgres 16.4 (2)");
  EXPECT_EQ(m.SuggestName("postgresql", "16.4"), "Postgres 16.4 (3)");

  EXPECT_EQ(m.SuggestName("redis", "latest"), "Redis");
  EXPECT_EQ(m.SuggestName("redis", ""), "Redis");
  EXPECT_EQ(m.SuggestName("cockroach", "1"), "cockroach 1");

  auto blank = m.CreateInstance({"   ", "mariadb", "", 0});  // blank asks for a suggestion
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(blank->Name, "MariaDB 10.11.19");
  auto spaced = m.CreateInstance({"  REDIS  ", "redis", "", 0});
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->Name, "REDIS");
  ASSERT_TRUE(f.sink->WaitFor("download:complete", 4));
}

TEST(Ports, ValidationOrderAndMessages) {
  Fixture f;
  Manager& m = f.Open();
  auto taken = f.Create("redis", "Say \"hi\"", 26001);

  const Listener other;
  const int busy = other.port();
  ASSERT_NE(busy, 0);

  const struct {
    int port;
    std::string exclude;
    std::string want;  // "" for no error
  } cases[] = {
      {80, "", "port 80 is out of valid range (1024\u201365535)"},
      {1023, "", "port 1023 is out of valid range (1024\u201365535)"},
      {65536, "", "port 65536 is out of valid range (1024\u201365535)"},
      {26001, "", R"(port 26001 is already assigned to "Say \"hi\"")"},
      {26001, taken.ID, ""},
      {busy, "",
       "port " + std::to_string(busy) + " is already in use by another process on your system"},
  };
  for (const auto& c : cases) {
    auto st = m.ValidatePort(c.port, c.exclude);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.port;
    EXPECT_EQ(m.CheckPort(c.port, c.exclude), c.want.empty()) << c.port;
  }
}

TEST(Ports, SuggestionsSkipBookedPortsSharedAcrossEngines) {
  Fixture f;
  Manager& m = f.Open();
  const int mariaPort = m.SuggestPort("mariadb");
  ASSERT_GE(mariaPort, 3306);
  f.Create("mariadb", "Maria", mariaPort);
  const int mysqlPort = m.SuggestPort("mysql");
  EXPECT_GT(mysqlPort, mariaPort);
  EXPECT_GE(m.SuggestPort("unknown"), 5000);
}

// The port offered in place of a taken one, over a run of three ports: `busy` listened on
// by another program, busy + 1 booked by an instance, busy + 2 free.
TEST(Ports, NextFreePortSkipsBookedAndListenedOnPorts) {
  Fixture f;
  Manager& m = f.Open();
  std::optional<Listener> other;
  for (int tries = 0; tries < 20; ++tries) {
    other.emplace();
    const int p = other->port();
    if (p != 0 && p + 2 <= domain::kMaxPort && ports::IsAvailable(p + 1) &&
        ports::IsAvailable(p + 2))
      break;
    other.reset();
  }
  ASSERT_TRUE(other) << "no listened-on port with two free ones after it";
  const int busy = other->port();
  const domain::Instance booked = f.Create("redis", "Booked", busy + 1);

  const struct {
    const char* what;
    int after;
    std::string exclude;
    std::optional<int> want;
  } cases[] = {
      {"the listened-on and the booked port are skipped", busy - 1, "", busy + 2},
      {"the search starts above `after`", busy + 1, "", busy + 2},
      {"the edited instance is offered its own port", busy - 1, booked.ID, busy + 1},
      {"another instance's id does not free the port", busy - 1, "other-id", busy + 2},
  };
  for (const auto& c : cases) EXPECT_EQ(m.NextFreePort(c.after, c.exclude), c.want) << c.what;

  // Below the valid range the search starts at its lowest port, whatever `after` is.
  const std::optional<int> lowest = m.NextFreePort(domain::kMinPort - 1, "");
  ASSERT_TRUE(lowest);
  EXPECT_GE(*lowest, domain::kMinPort);
  for (int after : {80, 0, -5, INT_MIN}) EXPECT_EQ(m.NextFreePort(after, ""), lowest) << after;
}

TEST(Ports, NextFreePortOffersNothingAboveTheLastPort) {
  Fixture f;
  Manager& m = f.Open();
  // The last two ports busy: the window ends there instead of running past it.
  const Listener last(domain::kMaxPort);
  const Listener beforeLast(domain::kMaxPort - 1);
  ASSERT_FALSE(ports::IsAvailable(domain::kMaxPort));
  ASSERT_FALSE(ports::IsAvailable(domain::kMaxPort - 1));
  for (int after : {domain::kMaxPort - 2, domain::kMaxPort, domain::kMaxPort + 1, INT_MAX}) {
    EXPECT_EQ(m.NextFreePort(after, ""), std::nullopt) << after;
  }
}

// Runs `n` calls of `f(i)` on threads released together, so that they race.
template <typename F>
void RaceOn(int n, F f) {
  std::latch go(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      f(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(Ports, ConcurrentBookingsNeverShareAPort) {
  Fixture f;
  Manager& m = f.Open();
  constexpr int kN = 16;

  std::mutex mu;
  std::vector<int> suggested;
  std::set<std::string> names;
  RaceOn(kN, [&](int) {
    auto in = m.CreateInstance({"", "redis", "", 0});
    ASSERT_TRUE(in) << in.error().message();
    std::lock_guard lock(mu);
    suggested.push_back(in->Port);
    names.insert(in->Name);
  });
  EXPECT_EQ(std::set<int>(suggested.begin(), suggested.end()).size(), static_cast<size_t>(kN))
      << ::testing::PrintToString(suggested);
  // Names are chosen under the same lock: no two "Redis (2)".
  EXPECT_EQ(names.size(), static_cast<size_t>(kN)) << ::testing::PrintToString(names);

  // An exact name asked for by many at once: one gets it, the others are told.
  std::atomic<int> twins{0};
  RaceOn(kN, [&](int) {
    auto in = m.CreateInstance({"twin", "redis", "", 0, /*ExactName=*/true});
    if (in) {
      ++twins;
      return;
    }
    EXPECT_EQ(in.error().message(), "an instance named \"twin\" already exists");
  });
  EXPECT_EQ(twins, 1);

  // The same explicit port asked for by many at once: one gets it.
  const int wanted = m.SuggestPort("postgresql");
  std::atomic<int> created{0};
  std::vector<std::string> refusals;
  RaceOn(kN, [&](int i) {
    auto in = m.CreateInstance({"Explicit " + std::to_string(i), "postgresql", "", wanted});
    if (in) {
      ++created;
      return;
    }
    std::lock_guard lock(mu);
    refusals.push_back(in.error().message());
  });
  EXPECT_EQ(created, 1);
  for (const std::string& r : refusals)
    EXPECT_THAT(r, ::testing::HasSubstr("is already assigned to"));

  // Edits race the same way: every instance asks for one new port.
  auto list = m.ListInstances().value();
  const int target = m.SuggestPort("mysql");
  std::atomic<int> moved{0};
  RaceOn(kN, [&](int i) {
    if (m.UpdateInstance(list[static_cast<size_t>(i)].ID, list[static_cast<size_t>(i)].Name,
                         target))
      ++moved;
  });
  EXPECT_EQ(moved, 1);

  std::multiset<int> stored;
  const std::vector<domain::Instance> after = m.ListInstances().value();
  for (const auto& in : after) stored.insert(in.Port);
  for (int p : stored) EXPECT_EQ(stored.count(p), 1u) << "port " << p << " stored twice";
}

}  // namespace
}  // namespace kelvarion::manager
