// The socket of a running copy answers its own user only. This needs two users, so it runs
// only as root, which makes them (kelvarion-cli-a runs serve, kelvarion-cli-b knocks);
// otherwise it is skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "cli/cli_harness.h"
#include "process/process.h"

namespace kelvarion::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string ensureUser(const std::string& name) {
  if (::getpwnam(name.c_str()) == nullptr) {
    (void)process::Run(
        {"/usr/sbin/useradd",
         {"--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", name},
         process::Environ(),
         ""});
  }
  const passwd* pw = ::getpwnam(name.c_str());
  return pw == nullptr ? "" : std::to_string(pw->pw_uid);
}

std::vector<std::string> as(const std::string& user) {
  return {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--"};
}

TEST(SocketUsers, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user";
  ASSERT_NE(ensureUser("kelvarion-cli-a"), "");
  ASSERT_NE(ensureUser("kelvarion-cli-b"), "");
  CliHarness h("file:///nonexistent/manifest.json");
  // Both users may walk to the data root; what is inside stays A's.
  for (fs::path p = h.root().parent_path(); p != "/"; p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  fs::create_directories(h.root());
  ASSERT_EQ(
      process::Run(
          {"/bin/chown", {"-R", "kelvarion-cli-a:", h.root().string()}, process::Environ(), ""})
          .has_value(),
      true);

  // serve as A; the runtime folder is the test's (root's), so A's socket lands in the data root.
  std::vector<std::string> argv = as("kelvarion-cli-a");
  argv.insert(argv.end(), {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", KELVARION_EXE, "serve"});
  int out = -1;
  const pid_t serve = CliHarness::Spawn(argv, h.Env(), &out);
  std::string line;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') line += c;
  ASSERT_THAT(line, HasSubstr("Kelvarion is serving on")) << line;
  const fs::path socket = h.root() / "run" / "kelvarion.sock";
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> b = as("kelvarion-cli-b");
  b.insert(b.end(), {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR"});
  // The folder and the socket's mode keep B out...
  Ran r = h.Run({"ls", "--json"}, b);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // ...and were they opened up, the peer check would still refuse B.
  fs::permissions(socket.parent_path(), fs::perms::all, fs::perm_options::replace);
  fs::permissions(socket, fs::perms::all, fs::perm_options::replace);
  r = h.Run({"ls", "--json"}, b);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: this Kelvarion socket belongs to another user\n");
  // A itself is served.
  std::vector<std::string> a = as("kelvarion-cli-a");
  a.insert(a.end(), {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR"});
  r = h.Run({"ls", "--json"}, a);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  ::kill(serve, SIGTERM);
  char buf[4096];
  while (::read(out, buf, sizeof buf) > 0) {
  }
  ::waitpid(serve, nullptr, 0);
  ::close(out);
}

}  // namespace
}  // namespace kelvarion::testing
