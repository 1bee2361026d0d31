#include "manifest/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/test_support.h"

namespace kelvarion::manifest {
namespace {

using ::testing::ElementsAre;
using testing::EnvGuard;
using ::testing::HasSubstr;
using testing::TestHTTPServer;

// One engine with one version for linux-amd64. Fetches of it succeed although its digest is two
// characters long, so Parse does not check the digest's form.
constexpr const char* kSmallManifest = R"({
  "version": 1,
  "engines": {
    "postgresql": {"versions": [
      {"version": "16.4", "platforms": {"linux-amd64": {"url": "http://x/pg.tar.gz", "sha256": "ab"}}}
    ]}
  }
})";

// Turns a FetchFrom result into its error text, or "no error", so an unexpected success shows up
// as a failed comparison with a readable value instead of a call to error() on a success.
std::string fetchError(const std::string& url, const std::string& fallback = "") {
  auto m = FetchFrom(url, fallback);
  return m ? "no error" : m.error().message();
}

// Versions come in list order; Windows offers more of them than Linux because on Linux only
// versions with a linux-amd64 entry are listed.
TEST(Manifest, BuiltinCopyOffersTheReleaseVersionsInOrder) {
  const ManifestPtr m = Default();
  ASSERT_TRUE(m->HasEngines());
  const struct {
    const char* platform;
    const char* engine;
    std::vector<std::string> versions;
  } offers[] = {
      {"windows-amd64", "postgresql", {"17.0", "16.4", "15.1"}},
      {"windows-amd64", "redis", {"7.0.0", "6.2.1"}},
      {"windows-amd64", "mysql", {"8.4.2", "8.0.33"}},
      {"windows-amd64", "mariadb", {"11.4.12", "10.11.6"}},
      // On Linux only the builds the project publishes (scripts/engine-mirror).
      {"linux-amd64", "postgresql", {"17.0", "16.4", "15.1"}},
      {"linux-amd64", "redis", {"7.0.15"}},
      {"linux-amd64", "mariadb", {"10.11.19"}},
  };
  for (const auto& o : offers) {
    // The explicit key with an empty fallback gives every build the same result, whatever its own
    // platform key.
    EXPECT_EQ(AvailableVersionsFor(*m, o.engine, o.platform, ""), o.versions)
        << o.platform << " " << o.engine;
  }
  // Four engines, four app platforms and schema version 1 are facts of the compiled-in copy;
  // changing that copy means changing these numbers.
  EXPECT_EQ(m->Engines->size(), 4u);
  EXPECT_EQ(m->SchemaVersion, 1);
  ASSERT_TRUE(m->App);
  EXPECT_EQ(m->App->Version, "0.2.1-beta");
  EXPECT_TRUE(m->App->Mandatory);
  EXPECT_EQ(m->App->MinVersion, "0.2.1-beta");
  EXPECT_EQ(m->App->Platforms.size(), 4u);
  // On Linux the installer is the Debian package, named with Debian's form of the version.
  ASSERT_TRUE(m->App->Platforms.contains("linux-amd64"));
  EXPECT_EQ(m->App->Platforms.at("linux-amd64").URL,
            "https://downloads.kelvarion.dev/releases/kelvarion_0.2.1~beta_amd64.deb");
  // Each app installer digest must be 64 characters, unlike the short digests the parse tests
  // accept.
  for (const auto& [key, p] : m->App->Platforms) EXPECT_EQ(p.SHA256.size(), 64u) << key;

  // Every entry follows the archive path pattern and carries a digest: zip files for the
  // other systems, and on Linux the archives scripts/engine-mirror makes (Redis as zip).
  size_t linux = 0;
  // Checks every engine entry of the compiled-in copy against the address pattern and, on Linux,
  // against the bin/lib subpaths.
  for (const auto& [engine, e] : *m->Engines) {
    for (const auto& v : e.Versions) {
      for (const auto& [key, p] : v.Platforms) {
        // Zip by default; linux-amd64 entries are tar.gz except Redis, whose Linux archive is also
        // a zip.
        std::string ext = ".zip";
        if (key == "linux-amd64") {
          ++linux;
          if (engine != "redis") ext = ".tar.gz";
          EXPECT_EQ(p.BinSubpath, "bin");
          EXPECT_EQ(p.LibSubpath, "lib");
        }
        EXPECT_EQ(p.URL, "https://downloads.kelvarion.dev/binaries/" + engine + "/" + v.Version +
                             "/" + key + ext);
        EXPECT_EQ(p.SHA256.size(), 64u);
      }
      // A version has the four other platforms exactly when it has no linux-amd64 entry, except
      // PostgreSQL, which has both: mariadb 10.11.19 is Linux only, 11.4.12 has no Linux entry but
      // all four others.
      for (const char* key : {"darwin-arm64", "darwin-amd64", "windows-amd64", "windows-arm64"}) {
        EXPECT_EQ(v.Platforms.contains(key),
                  !v.Platforms.contains("linux-amd64") || engine == "postgresql")
            << engine << " " << v.Version << " " << key;
      }
    }
  }
  // Five Linux entries: three PostgreSQL, one Redis and one MariaDB, matching the Linux offers
  // above.
  EXPECT_EQ(linux, 5u);
  // MySQL has no Linux entry at all, so its lookup fails.
  EXPECT_FALSE(LookupPlatformEntryFor(*m, "mysql", "8.4.2", "linux-amd64", ""));
  // Entries for other platforms carry the bin and lib subpaths too.
  auto pg = LookupPlatformEntryFor(*m, "postgresql", "16.4", "windows-amd64", "");
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->BinSubpath, "bin");
  EXPECT_EQ(pg->LibSubpath, "lib");
}

// Two entries share "16.4": the first has only darwin-arm64, the second has linux-amd64.
TEST(Manifest, LookupMessagesQuoteTheirTexts) {
  auto m = Parse(R"({"engines": {
      "postgresql": {"versions": [
        {"version": "16.4", "platforms": {"darwin-arm64": {"url": "u1"}}},
        {"version": "16.4", "platforms": {"linux-amd64": {"url": "second"}}},
        {"version": "15.1", "platforms": {"darwin-arm64": {"url": "u2"}}}]}}})");
  ASSERT_TRUE(m);
  // "16.4" is offered once, because the second entry has this platform, yet the lookup below stops
  // at the first entry; the expected texts name linux-amd64, so these cases assume an amd64 build.
  EXPECT_THAT(m->AvailableVersions("postgresql"), ElementsAre("16.4"));
  // An engine missing from the manifest offers nothing rather than failing.
  EXPECT_TRUE(m->AvailableVersions("redis").empty());

  const struct {
    const char* engine;
    const char* version;
    const char* want;
  } cases[] = {
      {"redis", "7.0.0", R"(engine "redis" not found in manifest)"},
      {"postgresql", "16.4 ", R"(engine postgresql: version "16.4 " not found in manifest)"},
      // Only the first entry with the version text counts.
      {"postgresql", "16.4", R"(engine postgresql v16.4: no entry for platform "linux-amd64")"},
      {"postgresql", "15.1", R"(engine postgresql v15.1: no entry for platform "linux-amd64")"},
  };
  for (const auto& c : cases) {
    auto got = m->LookupPlatformEntry(c.engine, c.version);
    ASSERT_FALSE(got) << c.engine << " " << c.version;
    EXPECT_EQ(got.error().message(), c.want);
    // Every lookup failure, whether engine, version or platform is missing, is a not-found error.
    EXPECT_TRUE(got.error().IsNotFound());
  }
  // An empty reference yields no versions instead of being dereferenced.
  EXPECT_TRUE(AvailableVersions(nullptr, "postgresql").empty());

  // An engine listed only for other platforms still offers all its versions.
  auto mac = Parse(R"({"engines": {"redis": {"versions": [
      {"version": "7.0.0", "platforms": {"darwin-arm64": {"url": "a"}}},
      {"version": "6.2.1", "platforms": {"darwin-arm64": {"url": "b"}}}]}}})");
  // No version has this build's platform, so all versions are offered, and their download then
  // fails at lookup.
  EXPECT_THAT(mac->AvailableVersions("redis"), ElementsAre("7.0.0", "6.2.1"));
}

// Version 7 has both Linux keys, 6 only amd64, 5 neither.
TEST(Manifest, Arm64FallsBackToAmd64Entries) {
  auto m = Parse(R"({"engines": {"redis": {"versions": [
      {"version": "7", "platforms": {"linux-amd64": {"url": "amd"}, "linux-arm64": {"url": "arm"}}},
      {"version": "6", "platforms": {"linux-amd64": {"url": "amd6"}}},
      {"version": "5", "platforms": {"darwin-arm64": {"url": "mac"}}}]}}})");
  ASSERT_TRUE(m);
  // Version 5 has neither key and is left out; 6 is kept through the fallback key.
  EXPECT_THAT(AvailableVersionsFor(*m, "redis", "linux-arm64", "linux-amd64"),
              ElementsAre("7", "6"));
  // A version's own key wins over the fallback: "arm", not "amd".
  EXPECT_EQ(LookupPlatformEntryFor(*m, "redis", "7", "linux-arm64", "linux-amd64")->URL, "arm");
  EXPECT_EQ(LookupPlatformEntryFor(*m, "redis", "6", "linux-arm64", "linux-amd64")->URL, "amd6");
  // When both keys are missing, the message names the primary key, not the fallback.
  EXPECT_EQ(
      LookupPlatformEntryFor(*m, "redis", "5", "linux-arm64", "linux-amd64").error().message(),
      R"(engine redis v5: no entry for platform "linux-arm64")");
  // An amd64 build with no fallback key sees the same two versions.
  EXPECT_THAT(AvailableVersionsFor(*m, "redis", "linux-amd64", ""), ElementsAre("7", "6"));
}

// Parse must tell a document without "engines" (nullopt) from one with an empty object; HasEngines
// is false for both.
TEST(Manifest, ParseKeepsAbsentEnginesApartFromEmpty) {
  // Unknown keys are ignored and text after the first JSON value is never read, so this still
  // parses.
  auto none = Parse(R"({"version": 2, "extra": true} trailing text is not read)");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Engines.has_value());
  EXPECT_FALSE(none->App.has_value());
  auto empty = Parse(R"({"engines": {}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Engines.has_value());
  EXPECT_FALSE(empty->HasEngines());
  // A wrongly typed top-level field fails the whole document, unlike the entry-level drops tested
  // below.
  EXPECT_FALSE(Parse(R"({"version": "one"})"));
  // The document must be a JSON object; an array or a truncated object fails.
  EXPECT_FALSE(Parse("[1, 2]"));
  EXPECT_FALSE(Parse("{"));
  // A document nested past any use is refused before it is parsed.
  const std::string deep = R"({"engines": {"redis": {"versions": )" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}}";
  // 100000 nested brackets are refused by a depth check at 64 levels before parsing begins.
  EXPECT_EQ(Parse(deep).error().message(), "JSON nested deeper than 64 levels");
}

// Hostile or malformed entries of a fetched document: each is dropped on its own, the
// good entries around it stay, and no entry is ever kept half-read.
TEST(ManifestFetch, UnsafeVersionsAndWrongTypesAreDroppedEntryByEntry) {
  // The one valid entry, which every case below must leave in place.
  const std::string good =
      R"({"version": "7.0.0", "platforms": {"linux-amd64": {"url": "u", "sha256": "s"}}})";
  // Each case is a second Redis entry with a flaw; only the first case is well formed.
  const struct {
    std::string entry;  // a second version entry of redis, after the good one
    bool kept;
  } cases[] = {
      {R"({"version": "7.2.4", "platforms": {"linux-amd64": {"url": "u"}}})", true},
      {R"({"version": "x/../../../evil-engine", "platforms": {"linux-amd64": {"url": "u"}}})",
       false},
      {R"({"version": "..", "platforms": {"linux-amd64": {"url": "u"}}})", false},
      {R"({"version": "7.2\u0000", "platforms": {"linux-amd64": {"url": "u"}}})", false},
      {R"({"version": "", "platforms": {"linux-amd64": {"url": "u"}}})", false},
      {R"({"version": 7, "platforms": {"linux-amd64": {"url": "u"}}})", false},
      {R"({"platforms": {"linux-amd64": {"url": "u"}}})", false},
      {R"({"version": "7.2.4", "platforms": ["linux-amd64"]})", false},
      {R"({"version": "7.2.4", "platforms": {"linux-amd64": {"url": 5}}})", false},
      {R"({"version": "7.2.4", "platforms": {"linux-amd64": "u"}})", false},
      {R"("7.2.4")", false},
      {R"(null)", false},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    testing::WriteFile(dir / "m.json",
                       R"({"engines": {"redis": {"versions": [)" + good + "," + c.entry + "]}}}");
    auto m = FetchFrom("file://" + (dir / "m.json").string(), "");
    // The document as a whole must still load; only the bad entry goes.
    ASSERT_TRUE(m) << c.entry << ": " << m.error().message();
    // Only entries with a linux-amd64 entry are listed, so a dropped entry is visible as a missing
    // version.
    const auto versions = AvailableVersionsFor(**m, "redis", "linux-amd64", "");
    if (c.kept) {
      EXPECT_THAT(versions, ElementsAre("7.0.0", "7.2.4")) << c.entry;
    } else {
      EXPECT_THAT(versions, ElementsAre("7.0.0")) << c.entry;
    }
  }

  // Whole engines whose name or shape is wrong go the same way; "versions" in another
  // shape no longer yields a phantom entry.
  auto m = Parse(R"({"engines": {"../redis": {"versions": [)" + good +
                 R"(]}, "mysql": {"versions": {"a": 1}},
                    "mariadb": 3, "redis": {"versions": [)" +
                 good + "]}}}");
  // Of the four engine keys only "redis" survives: "../redis" has an unsafe name, mysql's versions
  // are an object and mariadb is a number.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Engines->size(), 1u);
  EXPECT_THAT(m->AvailableVersions("redis"), ElementsAre("7.0.0"));
  // "engines" that is not an object fails the whole document.
  EXPECT_FALSE(Parse(R"({"engines": ["redis"]})"));
}

// The handler records the request headers so the test can check the headers every fetch sends.
TEST(ManifestFetch, StatusesBodiesAndRedirects) {
  TestHTTPServer srv;
  std::string agent, client, origin;
  srv.server().Get("/ok.json", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    client = req.get_header_value("X-Kelvarion-Client");
    origin = req.get_header_value("Origin");
    res.set_content(kSmallManifest, "application/json");
  });
  srv.server().Get("/moved.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/ok.json");
  });
  srv.server().Get("/bad.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"engines\": [", "application/json");
  });
  srv.Start();

  auto ok = FetchFrom(srv.URL("/ok.json"), "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_THAT((*ok)->AvailableVersions("postgresql"), ElementsAre("16.4"));
  // These are the values ProductHeaders puts on each manifest request.
  EXPECT_EQ(agent, "Kelvarion/0.2.1");
  EXPECT_EQ(client, "desktop-app");
  EXPECT_EQ(origin, "https://kelvarion.dev");

  // A redirect is followed to the document it points at.
  auto moved = FetchFrom(srv.URL("/moved.json"), "");
  ASSERT_TRUE(moved);
  EXPECT_TRUE((*moved)->HasEngines());

  // Each failure kind keeps its own text after the "manifest fetch: " prefix: a status, a parse
  // error, a transport failure or an address that cannot be built.
  EXPECT_EQ(fetchError(srv.URL("/missing.json")), "manifest fetch: unexpected status 404");
  EXPECT_THAT(fetchError(srv.URL("/bad.json")), HasSubstr("manifest fetch: parse: "));
  EXPECT_THAT(fetchError("http://127.0.0.1:1/x"), HasSubstr("manifest fetch: request failed: "));
  // An address with an unclosed IPv6 bracket fails before any transfer starts.
  EXPECT_THAT(fetchError("http://[::1"), HasSubstr("manifest fetch: failed to create request: "));
}

TEST(ManifestFetch, ADocumentAboveTheSizeLimitIsRefusedUnread) {
  TestHTTPServer srv;
  // The body is the small manifest followed by 64 MiB of spaces, so it is larger than
  // kMaxManifestBytes by the manifest's own length.
  const std::string huge = kSmallManifest + std::string(kMaxManifestBytes, ' ');
  srv.server().Get("/huge.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(huge, "application/json");
  });
  srv.Start();
  EXPECT_EQ(fetchError(srv.URL("/huge.json")),
            "manifest fetch: the manifest is larger than 64 MiB and is not read");
}

// The override is the only address tried: the handler counts requests and no default address is
// contacted.
TEST(ManifestFetch, OverrideIsTheOnlyAddressTried) {
  TestHTTPServer srv;
  int hits = 0;
  srv.server().Get("/gone.json", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 404;
  });
  srv.Start();
  EnvGuard env;
  env.Set("KELVARION_MANIFEST_URL", srv.URL("/gone.json"));
  auto m = Fetch();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "manifest fetch: unexpected status 404");
  // One hit shows there was no retry and no second address.
  EXPECT_EQ(hits, 1);

  // Load falls back to the built-in copy.
  EXPECT_EQ(Load()->AvailableVersions("redis"), Default()->AvailableVersions("redis"));
  EXPECT_EQ(EngineVersions("mariadb"), Default()->AvailableVersions("mariadb"));
  EXPECT_FALSE(EngineVersions("mariadb").empty());
}

TEST(ManifestFetch, DocumentWithoutEnginesIsFetchedButNotLoaded) {
  testing::TempDir dir;
  testing::WriteFile(dir / "m.json", R"({"version": 1, "app": {"version": "9.0.0"}})");
  EnvGuard env;
  env.Set("KELVARION_MANIFEST_URL", "file://" + (dir / "m.json").string());
  // A document without engines is still a successful fetch.
  auto m = Fetch();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->App->Version, "9.0.0");
  EXPECT_FALSE((*m)->HasEngines());
  // Load wants at least one engine, so it falls back to the compiled-in copy and its app version.
  EXPECT_EQ(Load()->App->Version, "0.2.1-beta");

  // Rewriting the file changes what EngineVersions returns, since each call fetches again.
  testing::WriteFile(dir / "m.json", kSmallManifest);
  EXPECT_THAT(EngineVersions("postgresql"), ElementsAre("16.4"));
}

TEST(ManifestFetch, SlowServerIsCutAtFiveSecondsAndTheFallbackAnswers) {
  TestHTTPServer slow;
  slow.server().Get("/m.json", [&](const httplib::Request&, httplib::Response& res) {
    // Eight seconds is past kFetchTimeout, so the client gives up first.
    slow.SlowSleep(std::chrono::seconds(8));
    res.set_content(kSmallManifest, "application/json");
  });
  slow.Start();
  TestHTTPServer fallback;
  fallback.server().Get("/m.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kSmallManifest, "application/json");
  });
  fallback.Start();

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT(fetchError(slow.URL("/m.json")), HasSubstr("manifest fetch: request failed: "));
  // At least 4.5 seconds have passed, so the failure comes from the time-out and not from an
  // earlier error.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));

  // With a fallback, the slow address's time-out leads to the second address, which answers.
  auto m = FetchFrom(slow.URL("/m.json"), fallback.URL("/m.json"));
  ASSERT_TRUE(m);
  EXPECT_THAT((*m)->AvailableVersions("postgresql"), ElementsAre("16.4"));

  // When both fail, the first address's error is the one reported.
  EXPECT_THAT(fetchError("http://127.0.0.1:1/m.json", fallback.URL("/none.json")),
              HasSubstr("manifest fetch: request failed: "));
}

}  // namespace
}  // namespace kelvarion::manifest
