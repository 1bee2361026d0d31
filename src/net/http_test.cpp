/*
 * Tests the HTTP client against a local test server and the file system. Each test registers
 * handlers, starts the server, then checks the outcome, the head and the body that GetToString or
 * Perform return. The tests cover headers, redirects, byte ranges, timeouts, sinks that stop
 * early, file addresses, refused redirects and the size of body pieces. A falsy result means the
 * address was rejected before any transfer. An outcome error means a transfer that started but
 * failed.
 */
#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/test_support.h"

namespace kelvarion::net {
namespace {

using ::testing::HasSubstr;
using testing::TestHTTPServer;

// The handler copies the request headers into locals so that they can be checked after the call.
// The client has to follow the redirect from /old to /new on its own, and effectiveURL must name
// /new.
TEST(HTTP, SendsHeadersFollowsRedirectsAndReportsHead) {
  TestHTTPServer srv;
  std::string seenAgent, seenClient, seenOrigin, seenRange;
  srv.server().Get(
      "/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
  srv.server().Get("/new", [&](const httplib::Request& req, httplib::Response& res) {
    seenAgent = req.get_header_value("User-Agent");
    seenClient = req.get_header_value("X-Kelvarion-Client");
    seenOrigin = req.get_header_value("Origin");
    seenRange = req.get_header_value("Range");
    res.set_content("hello", "text/plain");
  });
  srv.Start();

  // ProductHeaders must yield the User-Agent, client and Origin headers that are checked below. No
  // Range header is sent while rangeFrom is unset.
  Request req{srv.URL("/old"), ProductHeaders("Kelvarion/1.2.3")};
  auto got = GetToString(req);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->outcome.error);
  EXPECT_EQ(got->outcome.head.status, 200);
  EXPECT_EQ(got->outcome.head.contentLength, 5);
  EXPECT_EQ(got->outcome.head.effectiveURL, srv.URL("/new"));
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(seenAgent, "Kelvarion/1.2.3");
  EXPECT_EQ(seenClient, "desktop-app");
  EXPECT_EQ(seenOrigin, "https://kelvarion.dev");
  EXPECT_EQ(seenRange, "");

  // With rangeFrom 2 the client asks for "bytes=2-". The server answers 206 with the last 3 of the
  // 5 bytes of "hello", so the body is "llo" and contentLength is 3.
  req.rangeFrom = 2;
  auto part = GetToString(req);
  ASSERT_TRUE(part);
  EXPECT_EQ(seenRange, "bytes=2-");
  EXPECT_EQ(part->outcome.head.status, 206);
  EXPECT_EQ(part->outcome.head.contentLength, 3);
  EXPECT_EQ(part->body, "llo");
}

// Both handlers outlast the 300 ms timeout by sleeping 3 s. /silent sleeps before any head, and
// /stall sleeps after its first chunk. The test tells the two cases apart by headReceived.
TEST(HTTP, TimeoutBeforeHeadAndDuringBodyAreTold) {
  TestHTTPServer srv;
  srv.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    srv.SlowSleep(std::chrono::seconds(3));
    res.set_content("late", "text/plain");
  });
  srv.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("partial", 7);
        return true;
      }
      srv.SlowSleep(std::chrono::seconds(3));
      sink.done();
      return true;
    });
  });
  srv.Start();

  Request silent{srv.URL("/silent")};
  silent.timeout = std::chrono::milliseconds(300);
  auto a = GetToString(silent);
  ASSERT_TRUE(a);
  // The result is still present, because the transfer started and its failure is reported in
  // outcome.error.
  ASSERT_TRUE(a->outcome.error);
  EXPECT_FALSE(a->outcome.headReceived);
  EXPECT_THAT(a->outcome.error->message(), HasSubstr("timed out"));

  Request stall{srv.URL("/stall")};
  stall.timeout = std::chrono::milliseconds(300);
  auto b = GetToString(stall);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->outcome.error);
  // The head had arrived before the stall, and a chunked reply has no length, hence -1. The body
  // keeps the 7 bytes that came before the timeout.
  EXPECT_TRUE(b->outcome.headReceived);
  EXPECT_EQ(b->outcome.head.status, 200);
  EXPECT_EQ(b->outcome.head.contentLength, -1);
  EXPECT_EQ(b->body, "partial");
}

// The head callback accepts only status 200. For this 404 it returns false, so the 1 MiB body is
// never handed to the body callback. Stopping this way is reported as stoppedBySink, not as an
// error.
TEST(HTTP, SinkCanStopAtHeadOrBody) {
  TestHTTPServer srv;
  srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(1 << 20, 'x'), "text/plain");
  });
  srv.Start();
  int pieces = 0;
  auto a = Perform({srv.URL("/big")}, Sink{[](const ResponseHead& h) { return h.status == 200; },
                                           [&](std::string_view) { return ++pieces, true; }});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->stoppedBySink);
  EXPECT_FALSE(a->error);
  EXPECT_EQ(a->head.status, 404);
  EXPECT_EQ(pieces, 0);
}

TEST(HTTP, FileAddressesAndBadAddresses) {
  testing::TempDir dir;
  testing::WriteFile(dir / "m.json", "{}");
  auto f = GetToString({"file://" + (dir / "m.json").string()});
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->outcome.error);
  // A file address has no HTTP status, so the status is 0 and isFile is set.
  EXPECT_TRUE(f->outcome.head.isFile);
  EXPECT_EQ(f->outcome.head.status, 0);
  EXPECT_EQ(f->body, "{}");

  auto missing = GetToString({"file://" + (dir / "nope.json").string()});
  ASSERT_TRUE(missing);
  // A missing file is a failed transfer, reported in the outcome, not a rejected address.
  EXPECT_TRUE(missing->outcome.error);

  // A malformed scheme, an unsupported scheme and text that is no address at all each give no
  // result.
  for (const char* bad : {"ht tp://x", "ftp://127.0.0.1/x", "::::"}) {
    EXPECT_FALSE(GetToString({bad})) << bad;
  }
}

// A server must not be able to redirect the client onto a local file. The body must not contain
// that file's content.
TEST(HTTP, RedirectToFileIsRefused) {
  TestHTTPServer srv;
  srv.server().Get("/r", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  srv.Start();
  auto got = GetToString({srv.URL("/r")});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->outcome.error);
  EXPECT_EQ(got->body.find("root:"), std::string::npos);
}

// The 300000-byte body arrives in several pieces. Each piece must be no larger than bufferSize.
// With bufferSize 0 the test expects pieces of at most 16384 bytes.
TEST(HTTP, BufferSizeBoundsTheBodyPieces) {
  TestHTTPServer srv;
  const std::string body(300000, 'b');
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  srv.Start();
  for (long size : {0L, 1024L, 65536L}) {
    SCOPED_TRACE(size);
    Request req{srv.URL("/big")};
    req.bufferSize = size;
    std::string got;
    size_t largest = 0;
    auto outcome = Perform(req, {nullptr, [&](std::string_view piece) {
                                   got.append(piece);
                                   largest = std::max(largest, piece.size());
                                   return true;
                                 }});
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(got, body);
    EXPECT_LE(largest, static_cast<size_t>(size > 0 ? size : 16384));
  }
}

}  // namespace
}  // namespace kelvarion::net
