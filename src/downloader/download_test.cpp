// The transfer side of Download against a real HTTP server on 127.0.0.1: resuming,
// statuses, progress reports, the digest check and the files left around the destination.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "base/files.h"
#include "downloader/archive_fixtures.h"
#include "downloader/downloader.h"
#include "downloader/internal.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "version/version.h"

namespace kelvarion::downloader {
namespace {

namespace fs = std::filesystem;
using domain::DownloadProgress;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::TestHTTPServer;

// The fixed seed 42 makes equal n give equal bytes on every call. Random content barely
// compresses, which keeps the archive well over 1,000 bytes.
std::string randomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A read failure turns into "<missing>", so equality checks print a readable difference instead of
// needing a separate existence check.
std::string readFile(const fs::path& p) {
  auto content = base::ReadFile(p);
  return content ? *content : "<missing>";
}

// A small engine archive whose compressed form is well over 1,000 bytes.
struct EngineArchive {
  // The archive is written first, then read back, so the bytes served and the digest passed to
  // Download describe exactly the file on disk. Its one top folder holds bin/postgres (mode 0755)
  // and README.
  explicit EngineArchive(const TempDir& tmp) : path((tmp / "engine.tar.gz").string()) {
    fixtures::WriteTarGz(path,
                         {fixtures::Dir("postgresql-16.4/"), fixtures::Dir("postgresql-16.4/bin/"),
                          fixtures::File("postgresql-16.4/bin/postgres", randomBytes(20000), 0755),
                          fixtures::File("postgresql-16.4/README", "hello")});
    bytes = readFile(path);
    sha256 = fixtures::FileSHA256(path);
  }
  std::string path;
  std::string bytes;
  std::string sha256;
};

// Serves the archive at /engine.tar.gz; httplib answers ranges itself (206, or 416 when
// the range starts at the end). Records every request's "Range" header.
class ArchiveServer {
 public:
  // kHonourRange uses set_content, so httplib answers ranges itself. kIgnoreRange and
  // kUnknownLength share the chunked branch and behave the same. kAlways416 answers 416 with no
  // body, whatever was asked.
  enum class Mode { kHonourRange, kIgnoreRange, kAlways416, kUnknownLength };

  // The handler runs on server threads, so the headers it records are guarded by mu_. body_ and
  // mode_ are only read after construction.
  ArchiveServer(std::string body, Mode mode) : body_(std::move(body)), mode_(mode) {
    srv_.server().Get(
        "/engine.tar.gz", [this](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard lock(mu_);
            ranges_.push_back(req.has_header("Range") ? req.get_header_value("Range") : "<none>");
            agent_ = req.get_header_value("User-Agent");
            client_ = req.get_header_value("X-Kelvarion-Client");
            origin_ = req.get_header_value("Origin");
          }
          switch (mode_) {
            case Mode::kHonourRange:
              res.set_content(body_, "application/gzip");
              break;
            case Mode::kAlways416:
              res.status = 416;
              break;
            case Mode::kIgnoreRange:
            case Mode::kUnknownLength:
              // A chunked body is sent whole: no length, and no range applied.
              res.status = 200;
              res.set_chunked_content_provider(
                  "application/gzip", [this](size_t offset, httplib::DataSink& sink) {
                    // Pieces are at most 4,096 bytes. For a 5,000-byte body: offset 0 sends 4,096,
                    // offset 4,096 sends 904, and 4,096 + 904 == 5,000 calls done().
                    const size_t n = std::min<size_t>(4096, body_.size() - offset);
                    sink.write(body_.data() + offset, n);
                    if (offset + n == body_.size()) sink.done();
                    return true;
                  });
              break;
          }
        });
    srv_.Start();
  }

  std::string URL() const { return srv_.URL("/engine.tar.gz"); }
  // A copy is returned under the lock, so callers can compare it while the server keeps running.
  std::vector<std::string> ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  // Each request overwrites the three values, so this shows only the latest request's headers,
  // joined with "|".
  std::string agent() {
    std::lock_guard lock(mu_);
    return agent_ + "|" + client_ + "|" + origin_;
  }

 private:
  std::string body_;
  Mode mode_;
  TestHTTPServer srv_;
  std::mutex mu_;
  std::vector<std::string> ranges_;
  std::string agent_, client_, origin_;
};

// Reports are stored in arrival order. fn() captures this, so the Recorder must outlive any call
// that uses the callback.
struct Recorder {
  std::vector<DownloadProgress> reports;
  Progress fn() {
    return [this](const DownloadProgress& p) { reports.push_back(p); };
  }
  // The matching reports keep their original order.
  std::vector<DownloadProgress> phase(const std::string& name) const {
    std::vector<DownloadProgress> out;
    for (const auto& p : reports) {
      if (p.Phase == name) out.push_back(p);
    }
    return out;
  }
};

// Success maps to "no error", so a failed expectation prints text instead of calling error() on a
// success.
std::string errorOf(const base::Status& st) { return st ? "no error" : st.error().message(); }

// A fresh destination must end fully installed: the archive's single top folder is flattened into
// dest, the executable bit survives, both sibling work paths are gone, and exactly one request was
// made, without a Range header.
TEST(Download, InstallsVerifiedArchiveAndReportsEachPhase) {
  TempDir tmp;
  EngineArchive archive(tmp);
  ArchiveServer server(archive.bytes, ArchiveServer::Mode::kHonourRange);
  const std::string dest = (tmp / "engines/postgresql-16.4").string();
  fs::create_directories(tmp / "engines");

  Recorder rec;
  ASSERT_TRUE(Download(server.URL(), archive.sha256, dest, rec.fn()));

  // Flattened: the single top folder's content sits directly in the destination.
  EXPECT_EQ(readFile(fs::path(dest) / "README"), "hello");
  // 0755 was given to bin/postgres in EngineArchive, so the owner execute bit shows that the
  // permission bits came through unpacking.
  EXPECT_EQ(fs::status(fs::path(dest) / "bin/postgres").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(dest + ".download"));
  EXPECT_FALSE(fs::exists(dest + ".extracting"));
  EXPECT_EQ(server.ranges(), std::vector<std::string>{"<none>"});
  EXPECT_EQ(server.agent(), version::UserAgent() + "|desktop-app|https://kelvarion.dev");

  // Six is the smallest possible count: the starting report, the one before the body, the 100%
  // one, then verifying and two extracting reports.
  ASSERT_GE(rec.reports.size(), 6u);
  const auto size = static_cast<int64_t>(archive.bytes.size());
  const auto& first = rec.reports.front();
  EXPECT_EQ(
      std::tie(first.Phase, first.BytesDone, first.BytesTotal, first.Message, first.Percent),
      std::make_tuple(std::string("downloading"), 0, 0, std::string("Starting download..."), 0.0));
  const auto transfer = rec.phase("downloading");
  EXPECT_EQ(transfer[1].BytesDone, 0);  // once before the body
  EXPECT_EQ(transfer[1].BytesTotal, size);
  EXPECT_EQ(transfer[1].Message, "Downloading 0%");
  EXPECT_EQ(transfer.back().BytesDone, size);
  EXPECT_EQ(transfer.back().Message, "Downloading 100%");
  EXPECT_EQ(transfer.back().Percent, 100.0);

  // This assumes every "downloading" report comes before any later phase, since the scan starts at
  // index transfer.size(). Per-file unpack reports are skipped because how many appear depends on
  // timing.
  std::vector<std::string> tail;
  for (size_t i = transfer.size(); i < rec.reports.size(); ++i) {
    const auto& p = rec.reports[i];
    if (p.Message.starts_with("Extracting files (")) continue;  // counted separately
    tail.push_back(p.Phase + "|" + p.Message + "|" + std::to_string(p.BytesDone) + "|" +
                   std::to_string(static_cast<int>(p.Percent)));
  }
  EXPECT_THAT(tail, ::testing::ElementsAre("verifying|Verifying checksum...|0|100",
                                           "extracting|Extracting files...|0|100",
                                           "extracting|Preparing binaries...|0|100"));

  // Installed now: no request, no report.
  Recorder again;
  // dest now holds files, so it counts as installed; the request count staying at 1 shows that no
  // new request went out.
  ASSERT_TRUE(Download(server.URL(), archive.sha256, dest, again.fn()));
  EXPECT_TRUE(again.reports.empty());
  EXPECT_EQ(server.ranges().size(), 1u);
}

// An existing but empty folder is not taken as installed: a full transfer and unpack still happen.
TEST(Download, EmptyDestinationIsDownloadedAgain) {
  TempDir tmp;
  EngineArchive archive(tmp);
  ArchiveServer server(archive.bytes, ArchiveServer::Mode::kHonourRange);
  const std::string dest = (tmp / "pg").string();
  fs::create_directories(dest);
  ASSERT_TRUE(Download(server.URL(), archive.sha256, dest, nullptr));
  EXPECT_EQ(readFile(fs::path(dest) / "README"), "hello");
  EXPECT_EQ(server.ranges().size(), 1u);
}

// Each case leaves a 1,000-byte .download behind, so every case must send exactly one request
// asking for "bytes=1000-"; the server's mode then decides whether the file is appended to,
// rewritten or left to the digest check.
TEST(Download, ResumesPartialArchive) {
  struct Case {
    const char* name;
    ArchiveServer::Mode mode;
    bool partialIsPrefix;  // else 1,000 bytes that belong to no archive
    bool wantOK;
  };
  const Case cases[] = {
      {"206 appends", ArchiveServer::Mode::kHonourRange, true, true},
      {"200 rewrites from the start", ArchiveServer::Mode::kIgnoreRange, false, true},
      {"416 goes straight to the digest check", ArchiveServer::Mode::kAlways416, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    EngineArchive archive(tmp);
    // Without this, a 1,000-byte prefix could already be the whole archive, and the resume would
    // have nothing left to fetch.
    ASSERT_GT(archive.bytes.size(), 1000u);
    ArchiveServer server(archive.bytes, c.mode);
    const std::string dest = (tmp / "pg").string();
    testing::WriteFile(dest + ".download",
                       c.partialIsPrefix ? archive.bytes.substr(0, 1000) : std::string(1000, 'x'));

    Recorder rec;
    const auto st = Download(server.URL(), archive.sha256, dest, rec.fn());
    EXPECT_EQ(server.ranges(), std::vector<std::string>{"bytes=1000-"});
    if (c.wantOK) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(readFile(fs::path(dest) / "README"), "hello");
      const auto transfer = rec.phase("downloading");
      ASSERT_GE(transfer.size(), 3u);
      // An appending transfer starts its count at the resume offset.
      EXPECT_EQ(transfer[1].BytesDone, c.partialIsPrefix ? 1000 : 0);
      EXPECT_EQ(transfer.back().BytesDone, static_cast<int64_t>(archive.bytes.size()));
    } else {
      EXPECT_THAT(errorOf(st), HasSubstr("integrity check failed: SHA256 mismatch:"));
      EXPECT_EQ(rec.phase("downloading").size(), 1u);  // only "Starting download..."
      EXPECT_FALSE(fs::exists(dest + ".download"));
    }
  }
}

// The first call fetches, verifies and unpacks, but the final rename fails because a file sits at
// dest. The verified archive must survive. The second call resumes at the archive's full size;
// httplib answers that with 416, the digest matches, and no new transfer reports appear.
TEST(Download, ArchiveLeftByFailedUnpackIsNotFetchedAgain) {
  TempDir tmp;
  EngineArchive archive(tmp);
  ArchiveServer server(archive.bytes, ArchiveServer::Mode::kHonourRange);
  const std::string dest = (tmp / "pg").string();
  // A file in the destination's place makes the final rename fail.
  testing::WriteFile(dest, "in the way");

  EXPECT_THAT(errorOf(Download(server.URL(), archive.sha256, dest, nullptr)),
              HasSubstr("finalize extraction: rename "));
  EXPECT_EQ(readFile(dest + ".download"), archive.bytes);
  EXPECT_FALSE(fs::exists(dest + ".extracting"));

  fs::remove(dest);
  Recorder rec;
  ASSERT_TRUE(Download(server.URL(), archive.sha256, dest, rec.fn()));
  EXPECT_EQ(readFile(fs::path(dest) / "README"), "hello");
  // The range starts at the archive's own size, which is past its last byte.
  const std::string resume = "bytes=" + std::to_string(archive.bytes.size()) + "-";
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"<none>", resume}));
  EXPECT_EQ(rec.phase("downloading").size(), 1u);  // the 416 answer carries no body
  EXPECT_FALSE(fs::exists(dest + ".download"));
}

// Each status answers a chunked HTML body, so httplib neither answers the range nor lets the body
// be taken as an archive. The 1,000 'p' bytes must stay untouched and dest must never appear. The
// all-'a' digest is never reached.
TEST(Download, FailingStatusesNameStatusAndAddressAndKeepThePartialArchive) {
  struct Case {
    int status;
    const char* message;
  };
  const Case cases[] = {
      {404, "download: binary archive not found (HTTP 404). URL: {}"},
      {401, "download: access denied downloading archive (HTTP 401). URL: {}"},
      {403, "download: access denied downloading archive (HTTP 403). URL: {}"},
      {500, "download: download server returned HTTP 500. URL: {}"},
      {302,
       "download: download server returned HTTP 302. URL: {}"},  // a redirect with nowhere to go
  };
  TempDir tmp;
  TestHTTPServer srv;
  // The regex group captures the number from the path, and std::stoi turns it into the status
  // code.
  srv.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // A chunked body, so the server does not answer the range itself.
    res.set_chunked_content_provider("text/html", [](size_t, httplib::DataSink& sink) {
      sink.write("<html>no</html>", 15);
      sink.done();
      return true;
    });
  });
  srv.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string url = srv.URL("/status/" + std::to_string(c.status));
    const std::string dest = (tmp / ("pg-" + std::to_string(c.status))).string();
    testing::WriteFile(dest + ".download", std::string(1000, 'p'));
    EXPECT_EQ(errorOf(Download(url, std::string(64, 'a'), dest, nullptr)),
              fmt::format(fmt::runtime(c.message), url));
    EXPECT_EQ(readFile(dest + ".download"), std::string(1000, 'p'));
    EXPECT_FALSE(fs::exists(dest));
  }
}

// A server is started and destroyed at once. Its port number is then used for a connection that
// fails, and the partial file must stay byte for byte.
TEST(Download, TransportFailureKeepsPartialArchive) {
  TempDir tmp;
  int port = 0;
  {
    TestHTTPServer gone;
    port = gone.Start();
  }
  const std::string dest = (tmp / "pg").string();
  testing::WriteFile(dest + ".download", "partial");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/engine.tar.gz";
  const std::string err = errorOf(Download(url, std::string(64, 'a'), dest, nullptr));
  EXPECT_THAT(err, ::testing::StartsWith("download: "));
  EXPECT_THAT(err, HasSubstr("127.0.0.1"));
  EXPECT_EQ(readFile(dest + ".download"), "partial");
}

// The server sends 1,000 bytes, then stalls for 60 seconds. The stop must end Download long before
// that, leaving the 1,000 bytes for a resume.
TEST(Download, AStopEndsATransferWhoseServerWentQuiet) {
  TempDir tmp;
  EngineArchive archive(tmp);
  // 1,000 bytes, then silence for far longer than any test runs.
  std::atomic<bool> silenceOver{false};
  TestHTTPServer server;
  server.server().Get("/engine.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(archive.bytes.size(), "application/gzip",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               // Only the call at offset 0 writes anything; every later call goes
                               // into the long sleep.
                               if (offset == 0) return sink.write(archive.bytes.data(), 1000);
                               server.SlowSleep(std::chrono::seconds(60));
                               silenceOver = true;
                               // Returning false ends the response once the sleep is over;
                               // silenceOver records that this point was reached.
                               return false;
                             });
  });
  server.Start();
  const std::string dest = (tmp / "pg").string();

  // Stopped from another thread once the first bytes are on disk.
  std::stop_source stop;
  // The stopping thread polls every 10 ms. The error_code form of file_size returns
  // static_cast<uintmax_t>(-1) while the file is missing, which is >= 1000, so the !ec test is
  // what keeps it from stopping too early.
  std::jthread stopper([&](std::stop_token done) {
    while (!done.stop_requested()) {
      std::error_code ec;
      if (fs::file_size(dest + ".download", ec) >= 1000 && !ec) {
        stop.request_stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  Recorder rec;
  const auto st =
      Download(server.URL("/engine.tar.gz"), archive.sha256, dest, rec.fn(), stop.get_token());
  // This ends the polling loop if it never fired; the jthread joins when it is destroyed.
  stopper.request_stop();
  EXPECT_FALSE(silenceOver) << "the transfer waited for the server instead of stopping";
  EXPECT_EQ(errorOf(st), "download: cancelled");
  // The bytes so far stay for a later call to resume; nothing was unpacked.
  EXPECT_EQ(readFile(dest + ".download"), archive.bytes.substr(0, 1000));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest + ".extracting"));
  EXPECT_TRUE(rec.phase("verifying").empty());
  server.Stop();
}

// A chunked answer announces no length. Every report after "Starting download..." (index 0) must
// carry total -1, 0% and "Downloading 0%", while BytesDone still reaches the full size.
TEST(Download, UnannouncedLengthReportsTotalMinusOneAndZeroPercent) {
  TempDir tmp;
  EngineArchive archive(tmp);
  ArchiveServer server(archive.bytes, ArchiveServer::Mode::kUnknownLength);
  Recorder rec;
  ASSERT_TRUE(Download(server.URL(), archive.sha256, (tmp / "pg").string(), rec.fn()));
  const auto transfer = rec.phase("downloading");
  ASSERT_GE(transfer.size(), 3u);
  for (size_t i = 1; i < transfer.size(); ++i) {
    EXPECT_EQ(transfer[i].BytesTotal, -1);
    EXPECT_EQ(transfer[i].Percent, 0.0);
    EXPECT_EQ(transfer[i].Message, "Downloading 0%");
  }
  EXPECT_EQ(transfer.back().BytesDone, static_cast<int64_t>(archive.bytes.size()));
}

// Upper-case hex, a leading space and an empty string must all be rejected. The error repeats the
// expected value verbatim next to the actual lower-case digest. Reusing one dest works because
// each failure deletes .download, so each iteration starts with no partial and sends no Range.
TEST(Download, DigestMustMatchExactlyAndMismatchDeletesTheArchive) {
  TempDir tmp;
  EngineArchive archive(tmp);
  ArchiveServer server(archive.bytes, ArchiveServer::Mode::kHonourRange);
  std::string upper = archive.sha256;
  // std::toupper takes an unsigned char value here; passing a negative char value would be
  // undefined behaviour.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const std::string& expected : {upper, " " + archive.sha256, std::string()}) {
    SCOPED_TRACE(expected);
    const std::string dest = (tmp / "pg").string();
    Recorder rec;
    EXPECT_EQ(errorOf(Download(server.URL(), expected, dest, rec.fn())),
              "integrity check failed: SHA256 mismatch:\n  expected: " + expected +
                  "\n  actual:   " + archive.sha256);
    EXPECT_FALSE(fs::exists(dest + ".download"));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(rec.phase("extracting").empty());
  }
}

TEST(Download, FileAddressIsReadFromDiskFromItsFirstByte) {
  TempDir tmp;
  EngineArchive archive(tmp);
  const std::string dest = (tmp / "pg").string();
  testing::WriteFile(dest + ".download", std::string(1000, 'x'));  // no range for files
  Recorder rec;
  ASSERT_TRUE(Download("file://" + archive.path, archive.sha256, dest, rec.fn()));
  EXPECT_EQ(readFile(fs::path(dest) / "README"), "hello");
  EXPECT_EQ(rec.phase("downloading").back().BytesDone, static_cast<int64_t>(archive.bytes.size()));

  EXPECT_THAT(errorOf(Download("file://" + (tmp / "missing.tar.gz").string(), archive.sha256,
                               (tmp / "other").string(), nullptr)),
              ::testing::StartsWith("download: "));
}

// Reports during a transfer come at most every 80 ms, plus the fixed ones: the first,
// the one when the total is reached and the last.
TEST(Download, TransferReportsAreThrottled) {
  TempDir tmp;
  // 8 << 20 is 8,388,608 bytes.
  const std::string body = randomBytes(8 << 20);
  TestHTTPServer srv;
  srv.server().Get("/big.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Capping each write at 16,384 bytes splits the body into 512
                               // pieces, giving the throttle many chances to drop reports.
                               sink.write(body.data() + offset, std::min<size_t>(length, 16384));
                               return true;
                             });
  });
  srv.Start();
  int calls = 0;
  int64_t last = -1;
  const auto start = std::chrono::steady_clock::now();
  // downloadFile is called directly so that its FetchProgress reports can be counted without any
  // later phases.
  ASSERT_TRUE(
      downloadFile(srv.URL("/big.bin"), (tmp / "big.bin").string(), [&](const FetchProgress& p) {
        ++calls;
        EXPECT_EQ(p.total, static_cast<int64_t>(body.size()));
        // done may repeat but never go backwards.
        EXPECT_GE(p.done, last);
        last = p.done;
      }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(last, static_cast<int64_t>(body.size()));
  // Duration division yields a whole number of intervals. With 80 ms intervals and 250 ms elapsed,
  // 250/80 = 3, so the bound is 3 fixed reports + 3 + 1 for a partly used interval = 7.
  EXPECT_LE(calls, 3 + elapsed / kTransferReportEvery + 1);
  EXPECT_EQ(readFile(tmp / "big.bin"), body);
}

}  // namespace
}  // namespace kelvarion::downloader
