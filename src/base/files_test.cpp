#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "support/test_support.h"

namespace kelvarion::base {
namespace {

namespace fs = std::filesystem;
using kelvarion::testing::TempDir;
using kelvarion::testing::WriteFile;

// A pipe whose buffer holds one page, so that a large write fills it many times over.
std::pair<Fd, Fd> smallPipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  EXPECT_GE(::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096), 0);
  return {std::move(readEnd), std::move(writeEnd)};
}

// Bytes that differ from their neighbours, so that a lost or repeated piece shows.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 + i / 4096);
  return out;
}

// Installs `handler` for `sig` without SA_RESTART (a blocked write returns early) until the
// end of the scope.
class SignalScope {
 public:
  SignalScope(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &old_);
  }
  ~SignalScope() { ::sigaction(sig_, &old_, nullptr); }

 private:
  int sig_;
  struct sigaction old_ {};
};

TEST(Files, FileSHA256OfKnownContents) {
  TempDir tmp;
  // More than one read piece, so the pieces must be chained right.
  std::string big(600 * 1024, 'a');
  const struct {
    std::string content;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {big, "79b1f2657e3325ff16db5d3c65a47b780dd5a145b530e0915401400cff351dd3"},
  };
  for (const auto& c : cases) {
    WriteFile(tmp / "f", c.content);
    EXPECT_EQ(FileSHA256((tmp / "f").string()).value(), c.want) << c.content.size();
  }
  EXPECT_EQ(FileSHA256((tmp / "missing").string()).error().message(),
            "open " + (tmp / "missing").string() + ": No such file or directory");
}

TEST(Files, MkdirAllMakesMissingParentsOnly) {
  TempDir tmp;
  const std::string deep = (tmp / "a" / "b" / "c").string();
  ASSERT_TRUE(MkdirAll(deep, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0) << "the mode is applied";
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "an existing folder is no failure";
  EXPECT_TRUE(MkdirAll("", 0755));

  WriteFile(tmp / "file", "x");
  const std::string blocked = (tmp / "file" / "sub").string();
  EXPECT_EQ(MkdirAll((tmp / "file").string(), 0755).error().message(),
            "mkdir " + (tmp / "file").string() + ": Not a directory");
  EXPECT_EQ(MkdirAll(blocked, 0755).error().message(),
            "mkdir " + (tmp / "file").string() + ": Not a directory");
}

// A reader that drains a small pipe slowly and signals the writer before every read: the
// writer's calls come back short (some bytes went) or interrupted (none went), and every
// byte still arrives once and in order.
TEST(Files, WriteAllGoesOnAfterShortAndInterruptedWrites) {
  SignalScope usr1(SIGUSR1, [](int) {});
  auto [readEnd, writeEnd] = smallPipe();
  const std::string data = pattern(1 << 20);
  const pthread_t writer = ::pthread_self();
  std::string got;
  std::thread reader([&, fd = readEnd.get()] {
    char buf[1000];
    for (;;) {
      ::pthread_kill(writer, SIGUSR1);
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  const Status written = WriteAll(writeEnd.get(), data);
  writeEnd.reset();
  reader.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes arrived changed or out of order";
}

// The reader goes away part way: the writer stops with the pipe's reason, after what the
// reader took.
TEST(Files, WriteAllStopsWhenThePipeIsClosedEarly) {
  SignalScope pipe(SIGPIPE, SIG_IGN);
  auto [readEnd, writeEnd] = smallPipe();
  const std::string data = pattern(1 << 20);
  std::string got;
  std::thread reader([&, fd = std::move(readEnd)] {
    char buf[1000];
    while (got.size() < 10000) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });  // its end of the pipe closes as the thread ends
  const Status written = WriteAll(writeEnd.get(), data);
  reader.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Broken pipe");
  EXPECT_GE(got.size(), 10000u);
  EXPECT_EQ(got, data.substr(0, got.size()));
}

TEST(Files, WriteAllFailsAtOnceOnAnUnwritableDescriptor) {
  TempDir tmp;
  WriteFile(tmp / "f", "kept");
  const Fd readOnly(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.valid());
  const struct {
    const char* name;
    int fd;
    std::string data;
    const char* want;  // "": success
  } cases[] = {
      {"read-only file", readOnly.get(), "text", "Bad file descriptor"},
      {"closed descriptor", -1, "text", "Bad file descriptor"},
      {"nothing to write", -1, "", ""},
  };
  for (const auto& c : cases) {
    const Status written = WriteAll(c.fd, c.data);
    EXPECT_EQ(written ? "" : written.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvarion::base
