// What Fetch tells a caller that words failures and shows progress in its own way (the
// updater does): the kind of a failure with its status and digest, and the bytes each
// answer brought. Download's texts and files are tested in download_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <vector>

#include "base/files.h"
#include "downloader/downloader.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace kelvarion::downloader {
namespace {

namespace fs = std::filesystem;
using Kind = FetchError::Kind;
using testing::TempDir;
using testing::TestHTTPServer;

std::string someBytes(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string show(const FetchProgress& p) {
  return fmt::format("{} {}/{} +{}", p.step == FetchProgress::Step::kVerify ? "verify" : "transfer",
                     p.done, p.total, p.received);
}

// /file serves the body, its ranges answered by the server library (206, or 416 from the
// end on); /status/<n> answers n with a body that ignores any range; /broken announces the
// whole body and sends its first 1,000 bytes only.
class FileServer {
 public:
  explicit FileServer(std::string body) : body_(std::move(body)) {
    srv_.server().Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    srv_.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("no", 2);
        sink.done();
        return true;
      });
    });
    srv_.server().Get("/broken", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= 1000) return false;
                                 return sink.write(body_.data(), 1000);
                               });
    });
    srv_.Start();
  }
  std::string URL(const std::string& path) const { return srv_.URL(path); }

 private:
  const std::string body_;
  TestHTTPServer srv_;
};

TEST(Fetch, AFailureSaysItsKindStatusAndDigest) {
  TempDir tmp;
  const std::string body = someBytes(20000);
  const std::string stale(body.size(), 'x');  // as long as the body: a resume gets 416
  FileServer server(body);
  std::string gone;
  {
    TestHTTPServer stopped;
    stopped.Start();
    gone = stopped.URL("/file");
  }
  const struct {
    const char* name;
    std::string url;
    std::string partial;  // the file before the call; none when empty
    Kind kind;
    long status;
    std::string digest;
    std::string file;  // after the call; "<missing>" when deleted
  } cases[] = {
      {"a status no transfer takes keeps the file", server.URL("/status/404"), "part",
       Kind::kStatus, 404, "", "part"},
      {"a 416 without a range is a status as well", server.URL("/status/416"), "", Kind::kStatus,
       416, "", "<missing>"},
      {"a 416 to a resume leaves the file to the digest check", server.URL("/file"), stale,
       Kind::kDigest, 416, testing::SHA256Hex(stale), "<missing>"},
      {"a whole transfer that does not verify", server.URL("/file"), "", Kind::kDigest, 200,
       testing::SHA256Hex(body), "<missing>"},
      {"no answer keeps the file", gone, "part", Kind::kNoAnswer, 0, "", "part"},
      {"a body broken off keeps what came", server.URL("/broken"), "", Kind::kOther, 200, "",
       body.substr(0, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (tmp / "file").string();
    fs::remove(file);
    if (!c.partial.empty()) testing::WriteFile(file, c.partial);

    auto got = Fetch(c.url, std::string(64, 'a'), file, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().error.message();
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().digest, c.digest);
    EXPECT_EQ(base::ReadFile(file).value_or("<missing>"), c.file);
  }
}

TEST(Fetch, ReportsCountTheBytesEachAnswerBrought) {
  TempDir tmp;
  const std::string body = someBytes(200000);
  const auto size = static_cast<int64_t>(body.size());
  FileServer server(body);
  const struct {
    const char* name;
    std::string partial;
    std::string first, last;  // the first report and the one before the digest check
  } cases[] = {
      {"206 appends", body.substr(0, 1000), fmt::format("transfer 1000/{} +0", size),
       fmt::format("verify {}/{} +{}", size, size, size - 1000)},
      // The server has nothing past the end: no transfer report, the check of the file as is.
      {"416 leaves a complete file", body, fmt::format("verify {}/-1 +0", size),
       fmt::format("verify {}/-1 +0", size)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (tmp / "file").string();
    testing::WriteFile(file, c.partial);
    std::vector<FetchProgress> reports;
    auto got = Fetch(server.URL("/file"), testing::SHA256Hex(body), file,
                     [&](const FetchProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(got) << got.error().error.message();
    EXPECT_EQ(base::ReadFile(file).value_or("<missing>"), body);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(show(reports.front()), c.first);
    EXPECT_EQ(show(reports.back()), c.last);
    for (const FetchProgress& p : reports) {
      EXPECT_EQ(p.done - p.received, static_cast<int64_t>(c.partial.size()));  // the file's start
    }
  }
}

}  // namespace
}  // namespace kelvarion::downloader
