// The engine mirror and its test helper, which other suites build on: the manifest, the
// archives and their digests, unpacking, and serving over HTTP.
#include "support/engine_mirror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "manifest/manifest.h"
#include "net/http.h"

namespace kelvarion::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Each test first checks the mirror: with no mirror, SetUp fails the test under CI=true or skips
// it, and the test body does not run.
class Mirror : public ::testing::Test {
 protected:
  void SetUp() override { KELVARION_NEED_ENGINE_MIRROR(mirror_); }
  EngineMirror mirror_;
};

TEST_F(Mirror, ListsEveryEngineWithVerifiedArchives) {
  // These checks fix what the mirror holds: postgresql in manifest order, newest first, one redis
  // build and one mariadb build. An engine missing from the manifest gives an empty list, not an
  // error.
  EXPECT_THAT(mirror_.Versions("postgresql"), ElementsAre("17.0", "16.4", "15.1", "14.15"));
  EXPECT_EQ(mirror_.Versions("redis").size(), 1u);
  EXPECT_EQ(mirror_.Versions("mariadb").size(), 1u);
  EXPECT_TRUE(mirror_.Versions("mysql").empty());

  // The program's own manifest reader takes it, and every digest matches its archive.
  auto m = manifest::Parse(*base::ReadFile(mirror_.ManifestPath()));
  ASSERT_TRUE(m) << m.error().message();
  for (const std::string engine : {"postgresql", "redis", "mariadb"}) {
    for (const auto& version : mirror_.Versions(engine)) {
      auto entry = manifest::LookupPlatformEntryFor(*m, engine, version, "linux-amd64", "");
      ASSERT_TRUE(entry) << entry.error().message();
      EXPECT_THAT(entry->URL, StartsWith("file://"));
      auto archive = mirror_.ArchivePath(engine, version);
      ASSERT_TRUE(archive);
      // value_or("unreadable") turns an archive that cannot be read into a digest mismatch instead
      // of a read of an empty result; the archive path is printed with the failure.
      EXPECT_EQ(base::FileSHA256(*archive).value_or("unreadable"), entry->SHA256) << *archive;
      EXPECT_EQ(*mirror_.SHA256(engine, version), entry->SHA256);
    }
  }
  // The redis archive is a zip, which matches the .zip address the served manifest gives below.
  EXPECT_EQ(mirror_.ArchivePath("redis", mirror_.Versions("redis")[0])->extension(), ".zip");
  // A version of an engine the manifest lacks gives an error result rather than a path.
  EXPECT_FALSE(mirror_.ArchivePath("mysql", "8.4.2"));
}

TEST_F(Mirror, UnpacksAnEngineWithItsProgramsExecutable) {
  TempDir tmp;
  const std::string version = mirror_.Versions("redis")[0];
  auto dir = mirror_.Unpack("redis", version, tmp / "engines");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, tmp / "engines" / ("redis-" + version));
  struct stat st {};
  ASSERT_EQ(::stat((*dir / "bin" / "redis-server").c_str(), &st), 0);
  // Unpacking must keep the owner-execute bit on the server program, since adapters launch it from
  // this folder.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The shared library beside the program is part of the relocatable layout as well.
  EXPECT_TRUE(fs::exists(*dir / "lib" / "libjemalloc.so.2"));
}

TEST_F(Mirror, ServesTheManifestAndArchivesOverHTTP) {
  TestHTTPServer server;
  // Handlers go on before Start, which is the order the server needs.
  mirror_.Serve(server);
  server.Start();
  auto got = net::GetToString(net::Request(server.URL("/manifest.json")));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->outcome.head.status, 200);
  auto m = manifest::Parse(got->body);
  ASSERT_TRUE(m);
  const std::string version = mirror_.Versions("redis")[0];
  auto entry = manifest::LookupPlatformEntryFor(*m, "redis", version, "linux-amd64", "");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->URL, server.URL("/binaries/redis/" + version + "/linux-amd64.zip"));

  auto archive = net::GetToString(net::Request(entry->URL));
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->outcome.head.status, 200);
  // The downloaded bytes hash to the served digest, so rewriting the addresses leaves the digests
  // intact.
  EXPECT_EQ(SHA256Hex(archive->body), entry->SHA256);
}

}  // namespace
}  // namespace kelvarion::testing
