// The data-root lock and the per-user socket, with the real application table behind it
// (a manager that cannot be made: the table still answers, which is all the transport needs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app/fake_shell_test_support.h"
#include "ipc/client.h"
#include "ipc/lock.h"
#include "ipc/server.h"
#include "support/test_support.h"

namespace kelvarion::ipc {
namespace {

using domain::Json;
using ::testing::HasSubstr;
using Kind = app::CallResult::Kind;

struct Root {
  kelvarion::testing::TempDir dir;
  kelvarion::testing::EnvGuard env;
  Root() {
    env.Set("KELVARION_DATA_DIR", (dir.path() / "data").string());
    env.Set("XDG_RUNTIME_DIR", nullptr);
  }
};

std::shared_ptr<app::Bindings> tableWithoutManager() {
  app::Options o;
  o.newManager =
      [](std::shared_ptr<manager::EventSink>) -> base::Result<std::shared_ptr<manager::Manager>> {
    return base::Fail("no store here");
  };
  return std::make_shared<app::Bindings>(app::App::NewApp(std::move(o)));
}

// A connection to the socket that sends raw bytes and reads raw lines.
class RawConn {
 public:
  explicit RawConn(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  [[nodiscard]] bool connected() const { return connected_; }
  bool Send(std::string_view bytes) { return WriteAll(fd_.get(), bytes); }
  // The next line, or "" after 5 s without one.
  std::string Line() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    return reader_
        .NextWithin(std::chrono::milliseconds(50),
                    [&] { return std::chrono::steady_clock::now() < until; })
        .value_or("");
  }

 private:
  base::Fd fd_;
  bool connected_ = false;
  LineReader reader_{fd_.get()};
};

TEST(DataLock, SecondTakerIsToldTheHoldersPid) {
  Root root;
  auto first = TryLockDataRoot("serve");
  ASSERT_TRUE(first) << first.error().message();
  Holder h;
  auto second = TryLockDataRoot("command", &h);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "this data folder is in use by Kelvarion (pid " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(h.pid, ::getpid());
  EXPECT_EQ(h.role, "serve");
  *first = DataLock();  // released
  EXPECT_TRUE(TryLockDataRoot("command"));
}

// The log keeper holds the root for one trim at a time: a window or serve starting at that
// moment waits for it; any other holder is reported at once.
TEST(DataLock, OnlyTheLogKeepersMomentIsWaitedFor) {
  Root root;
  for (const char* role : {kLogsRole, "command"}) {
    SCOPED_TRACE(role);
    auto held = TryLockDataRoot(role);
    ASSERT_TRUE(held) << held.error().message();
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      *held = DataLock();
    });
    auto taken = TryLockDataRoot("window");
    release.join();
    EXPECT_EQ(bool(taken), role == std::string(kLogsRole));
  }
}

// A holder killed while a child it forked had not yet started its program: the child keeps
// the lock for a moment, and the next taker waits for it rather than naming a dead program.
TEST(DataLock, AKilledHoldersLockHeldOnByItsChildIsWaitedFor) {
  Root root;
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = TryLockDataRoot("serve");
    if (!lock) ::_exit(1);
    if (::fork() == 0) {  // the child, between its fork and its program
      ::usleep(300 * 1000);
      ::_exit(0);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto taken = TryLockDataRoot("command");
  EXPECT_TRUE(taken) << taken.error().message();
}

TEST(Socket, SpeaksTheTableAndItsEvents) {
  Root root;
  auto server = SocketServer::Listen(SocketPath(), tableWithoutManager());
  ASSERT_TRUE(server) << server.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(SocketPath()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto client = SocketClient::Connect(SocketPath());
  ASSERT_TRUE(client) << client.error().message();
  const struct {
    const char* method;
    Json args;
    Kind kind;
    std::string text;  // the result's JSON, or the start of the message
  } cases[] = {
      {"GetOpenInMenuBar", Json::array(), Kind::kOk, "true"},
      {"SuggestName", Json::array({"redis", ""}), Kind::kOk, "\"\""},
      {"ListInstances", Json::array(), Kind::kError, "manager not initialized: no store here"},
      {"NoSuchMethod", Json::array(), Kind::kUnknownMethod, "unknown method NoSuchMethod"},
      {"StartInstance", Json::array({1}), Kind::kBadArguments,
       "StartInstance: argument 1 must be a string"},
  };
  for (const auto& c : cases) {
    const app::CallResult r = (*client)->Call(c.method, c.args);
    EXPECT_EQ(r.kind, c.kind) << c.method;
    EXPECT_EQ(r.kind == Kind::kOk ? r.value.dump() : r.message, c.text) << c.method;
  }

  // Events given to the teed shell reach the window's shell and every subscriber, in order.
  auto inner = std::make_shared<app::testing::FakeShell>();
  auto shell = (*server)->Tee(inner);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  ASSERT_TRUE((*client)->Subscribe([&](const std::string& name, const Json& args) {
    std::lock_guard lock(mu);
    seen.push_back(name + " " + args.dump());
    cv.notify_all();
  }));
  shell->Emit("instance:status", Json::array({"a", "running"}));
  shell->Emit("instance:error", Json::array({"a", "Initialize failed: x"}));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() == 2; }));
  EXPECT_THAT(seen, ::testing::ElementsAre(R"(instance:status ["a","running"])",
                                           R"(instance:error ["a","Initialize failed: x"])"));
  EXPECT_EQ(inner->events.size(), 2u);
  // Everything else is the window's own answer.
  inner->trayAvailable = false;
  EXPECT_FALSE(shell->TrayAvailable());
}

// Lines a hostile peer may send: each is refused with an error line, nothing else happens,
// and the connection goes on answering.
TEST(Socket, HostileLinesAreRefusedAndTheConnectionGoesOn) {
  Root root;
  auto server = SocketServer::Listen(SocketPath(), tableWithoutManager());
  ASSERT_TRUE(server);
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  const struct {
    std::string line;
    std::string answer;
  } cases[] = {
      {R"({"method":"GetAppVersion","args":)" + deep + "}",
       R"({"error":"a request is one JSON object per line: JSON nested deeper than 64 levels","kind":"bad_arguments"})"},
      {R"({"method":"GetAppVersion","args":[]})" + std::string(1, '\0') + R"({"method":"Quit"})",
       R"({"error":"a request is one JSON object per line: a NUL byte at line 1, column 37","kind":"bad_arguments"})"},
      {R"({"method":"GetInstance","args":["nope"],"x":)" + std::string(100, '{'),
       R"({"error":"a request is one JSON object per line: JSON nested deeper than 64 levels","kind":"bad_arguments"})"},
      {"[]", R"({"error":"a request is one JSON object per line","kind":"bad_arguments"})"},
      {R"({"method":"StartInstance","args":[[[1]]]})",
       R"({"error":"StartInstance: argument 1 must be a string","kind":"bad_arguments"})"},
  };
  RawConn conn(SocketPath());
  ASSERT_TRUE(conn.connected());
  for (const auto& c : cases) {
    ASSERT_TRUE(conn.Send(c.line + "\n"));
    EXPECT_EQ(conn.Line(), c.answer) << c.line.substr(0, 60);
    ASSERT_TRUE(conn.Send(R"({"method":"GetOpenInMenuBar","args":[]})"
                          "\n"));
    EXPECT_EQ(conn.Line(), R"({"result":true})");
  }
}

// Connections beyond the bound are refused at once, with a line that says why; once some
// end, new ones are served again.
TEST(Socket, ConnectionsBeyondTheBoundAreRefusedAtOnce) {
  Root root;
  auto server = SocketServer::Listen(SocketPath(), tableWithoutManager());
  ASSERT_TRUE(server);
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);  // raised to the hard limit
  const size_t bound = std::min<size_t>(256, rl.rlim_cur / 4);
  std::vector<std::unique_ptr<RawConn>> held;
  for (size_t i = 0; i < bound; ++i) {
    held.push_back(std::make_unique<RawConn>(SocketPath()));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  // The last one held is served: the bound is not below what was promised.
  ASSERT_TRUE(held.back()->Send(R"({"method":"GetOpenInMenuBar","args":[]})"
                                "\n"));
  EXPECT_EQ(held.back()->Line(), R"({"result":true})");
  RawConn extra(SocketPath());
  EXPECT_EQ(extra.Line(), R"({"error":"Kelvarion has too many connections open ()" +
                              std::to_string(bound) +
                              R"(); try again when some commands have ended","kind":"error"})");
  auto refused = SocketClient::Connect(SocketPath());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("too many connections open"));

  held.clear();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto again = SocketClient::Connect(SocketPath());
  while (!again && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    again = SocketClient::Connect(SocketPath());
  }
  EXPECT_TRUE(again) << again.error().message();
}

TEST(Socket, RefusesAPeerOfAnotherUser) {
  Root root;
  // The server is told to accept only some other user: this process is then the stranger.
  auto server = SocketServer::Listen(SocketPath(), tableWithoutManager(), ::geteuid() + 1);
  ASSERT_TRUE(server);
  auto client = SocketClient::Connect(SocketPath());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "this Kelvarion socket belongs to another user");
}

TEST(Socket, NothingAnswersOnceTheServerIsGone) {
  Root root;
  {
    auto server = SocketServer::Listen(SocketPath(), tableWithoutManager());
    ASSERT_TRUE(server);
    EXPECT_TRUE(SocketClient::Connect(SocketPath()));
  }
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_FALSE(SocketClient::Connect(SocketPath()));
}

}  // namespace
}  // namespace kelvarion::ipc
