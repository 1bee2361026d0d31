// Cancelling work in flight: deletes during a download or an initialisation, edits of an
// instance being created, and the start of a quit. Real transfers from a local HTTP
// server that trickles, real child processes as the engine's tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "downloader/archive_fixtures.h"
#include "downloader/downloader.h"
#include "manager/fake_test_support.h"
#include "paths/paths.h"
#include "process/process.h"
#include "support/http_server.h"

namespace kelvarion::manager {
namespace {

namespace fs = std::filesystem;
using kelvarion::testing::TestHTTPServer;
using testing::Fixture;

// An engine archive served slowly: a few bytes every 20 ms until released, then the rest.
struct TrickleServer {
  explicit TrickleServer(const fs::path& dir) {
    const std::string path = (dir / "engine.tar.gz").string();
    // Random bytes, so that the archive stays as large as its content.
    std::mt19937 random(42);
    std::string filler(64 * 1024, '\0');
    for (char& c : filler) c = static_cast<char>(random());
    downloader::fixtures::WriteTarGz(
        path, {downloader::fixtures::File("bin/redis-server", filler, 0755)});
    sha = downloader::fixtures::FileSHA256(path);
    std::ifstream f(path, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    server.server().Get("/engine.tar.gz",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          ++requests;
                          if (req.has_header("Range")) resumed = true;
                          res.set_content_provider(
                              body.size(), "application/gzip",
                              [this](size_t offset, size_t, httplib::DataSink& sink) {
                                if (!released) {
                                  sink.write(body.data() + offset, 16);
                                  server.SlowSleep(std::chrono::milliseconds(20));
                                  return true;
                                }
                                sink.write(body.data() + offset, body.size() - offset);
                                finished = true;
                                return true;
                              },
                              [this](bool success) {
                                if (!success) dropped = true;
                              });
                        });
    server.Start();
  }

  // The manager's download function, fetching this archive whatever the entry says.
  DownloadFunc Download() {
    return [this](const manifest::PlatformEntry&, const std::string& dest,
                  const ProgressFunc& progress, std::stop_token stop) {
      return downloader::Download(server.URL("/engine.tar.gz"), sha, dest, progress,
                                  std::move(stop));
    };
  }

  std::string body;
  std::string sha;
  std::atomic<bool> released{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> dropped{false};  // the client went away before the end
  std::atomic<bool> resumed{false};  // a request asked for the rest only
  std::atomic<int> requests{0};
  TestHTTPServer server;
};

// Waits (generously) for a condition.
template <typename F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A manager whose redis engine must be downloaded from the trickling server.
struct TrickleFixture {
  Fixture f;
  TrickleServer trickle{f.dir.path()};

  TrickleFixture() {
    Fixture::RemoveBuilds("redis");
    Deps d = f.MakeDeps();
    d.download = trickle.Download();
    d.healthWait = std::chrono::seconds(20);  // only a cancel ends a health wait early
    auto made = Manager::New(f.sink, d);
    if (!made) throw std::runtime_error(made.error().message());
    f.m = *made;
  }
  ~TrickleFixture() {
    trickle.released = true;  // let a transfer still running end before the data root goes
    trickle.server.Stop();
  }

  // Waits until bytes of the archive have arrived.
  bool transferring() {
    return eventually([&] {
      for (const auto& e : f.sink->Events()) {
        if (e.name == "download:progress" && e.args[0]["bytes_done"].get<int64_t>() > 0)
          return true;
      }
      return false;
    });
  }
};

TEST(Cancel, DeleteDuringADownloadDoesNotWaitForIt) {
  TrickleFixture t;
  auto in = t.f.m->CreateInstance({"", "redis", "7.0.15", 0});
  ASSERT_TRUE(in);
  ASSERT_TRUE(t.transferring());

  ASSERT_TRUE(t.f.m->DeleteInstance(in->ID));
  EXPECT_FALSE(t.trickle.finished) << "the delete waited for the whole transfer";
  EXPECT_FALSE(t.f.m->GetInstance(in->ID));
  EXPECT_FALSE(fs::exists(paths::InstancePath(in->ID)));
  // Nobody waits for the engine any more: the transfer itself ends, its bytes kept for a
  // later download to resume, and no failure is announced for it.
  EXPECT_TRUE(eventually([&] { return t.trickle.dropped.load(); })) << "the transfer went on";
  EXPECT_FALSE(t.trickle.finished);
  EXPECT_EQ(t.f.countOf("download:error"), 0u);
  // The cancelled job writes nothing more about the instance.
  for (const auto& e : t.f.sink->Events()) {
    if (e.name.starts_with("instance:")) ADD_FAILURE() << e.name << " " << e.args.dump();
  }

  t.trickle.released = true;
  auto again = t.f.m->CreateInstance({"", "redis", "7.0.15", 0});
  ASSERT_TRUE(again);
  t.f.WaitSettled(again->ID);
  EXPECT_EQ(t.f.Stored(again->ID).Status, "stopped");
  EXPECT_EQ(t.trickle.requests, 2);
  EXPECT_TRUE(t.trickle.resumed) << "the bytes of the stopped transfer were not reused";
  EXPECT_FALSE(t.f.m->GetInstance(in->ID));
}

TEST(Cancel, ASharedDownloadGoesOnForTheOtherInstance) {
  TrickleFixture t;
  auto gone = t.f.m->CreateInstance({"Gone", "redis", "7.0.15", 0});
  auto kept = t.f.m->CreateInstance({"Kept", "redis", "7.0.15", 0});
  ASSERT_TRUE(gone && kept);
  ASSERT_TRUE(t.transferring());

  ASSERT_TRUE(t.f.m->DeleteInstance(gone->ID));
  EXPECT_FALSE(t.trickle.finished);
  t.trickle.released = true;
  t.f.WaitSettled(kept->ID);
  EXPECT_EQ(t.f.Stored(kept->ID).Status, "stopped");
  EXPECT_EQ(t.trickle.requests, 1);
  EXPECT_TRUE(fs::exists(paths::EnginePath("redis", "7.0.15") + "/bin/redis-server"));
}

TEST(Cancel, DeleteDuringInitialisationEndsTheToolByPid) {
  Fixture f;
  // The "initdb": a shell naming the instance's folder, with a child of its own.
  struct SlowInit : testing::FakeAdapter {
    using FakeAdapter::FakeAdapter;
    base::Status Initialize(const domain::Instance& in) const override {
      process::Command cmd{
          "/bin/sh", {"-c", "sleep 60; true", "initdb", in.DataDir}, process::Environ(), ""};
      auto out = process::RunCapture(cmd);
      return out.Status;
    }
  };
  auto slow = std::make_shared<SlowInit>("redis");
  Deps d = f.MakeDeps();
  d.adapters["redis"] = slow;
  f.m = Manager::New(f.sink, d).value();

  auto in = f.m->CreateInstance({"", "redis", "", 0});
  ASSERT_TRUE(in);
  ASSERT_TRUE(f.sink->WaitFor("download:progress"));
  // The tool runs: its command line names the data folder.
  int tool = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : fs::directory_iterator("/proc")) {
      std::ifstream cmd(p.path() / "cmdline");
      std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      if (text.find(in->DataDir) != std::string::npos &&
          text.find("sleep 60") != std::string::npos) {
        tool = std::stoi(p.path().filename().string());
        return true;
      }
    }
    return false;
  }));

  ASSERT_TRUE(f.m->DeleteInstance(in->ID));
  EXPECT_FALSE(f.m->GetInstance(in->ID));
  EXPECT_TRUE(eventually([&] { return !process::Alive(tool); }));
  EXPECT_EQ(f.countOf("instance:error"), 0u);
}

TEST(Cancel, EditsOfAnInstanceBeingCreatedDoNotWaitForTheJob) {
  Fixture f;
  f.Open();
  f.redis->initializeDelayMs = 1500;
  auto in = f.m->CreateInstance({"", "redis", "", 0});
  ASSERT_TRUE(in);
  ASSERT_TRUE(eventually([&] { return f.redis->initializes > 0; }));  // the engine's tools run
  const int port = f.m->SuggestPort("redis");
  ASSERT_TRUE(f.m->UpdateInstance(in->ID, "Renamed", port));
  EXPECT_EQ(f.Stored(in->ID).Status, "downloading") << "the edit waited for the creation job";
  EXPECT_EQ(f.Stored(in->ID).Port, port);
  EXPECT_EQ(f.redis->configsWritten, 0);  // the job rewrites it once the engine's tools are done

  f.WaitSettled(in->ID);
  EXPECT_EQ(f.Stored(in->ID).Status, "stopped");
  EXPECT_EQ(f.Stored(in->ID).Name, "Renamed");
  EXPECT_EQ(f.redis->configsWritten, 1);
}

TEST(Quit, BeginQuitCancelsDownloadsAndStopsWhatAStartLaunched) {
  TrickleFixture t;
  Manager& m = *t.f.m;
  auto downloading = m.CreateInstance({"", "redis", "7.0.15", 0});
  ASSERT_TRUE(downloading);
  ASSERT_TRUE(t.transferring());
  // A start caught in its health wait when the quit begins.
  t.f.pg->startMakesRunning = false;
  auto pg = m.CreateInstance({"", "postgresql", "", 0});
  ASSERT_TRUE(pg);
  t.f.WaitSettled(pg->ID);
  std::thread starter([&] { (void)m.StartInstance(pg->ID); });
  ASSERT_TRUE(eventually([&] { return t.f.Stored(pg->ID).Status == "starting"; }));
  std::atomic<bool> bound{false};
  std::thread download([&] {
    (void)m.DownloadEngine("redis", "7.0.15");  // a page call in flight
    bound = true;
  });

  m.BeginQuit();
  StopAllResults r = m.StopAllWithResults();
  starter.join();
  download.join();
  EXPECT_TRUE(bound);
  EXPECT_FALSE(t.trickle.finished);
  EXPECT_TRUE(eventually([&] { return t.trickle.dropped.load(); }))
      << "the transfer outlived the quit";
  EXPECT_TRUE(r.status) << r.status.error().message();
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].InstanceID, pg->ID);
  EXPECT_EQ(t.f.Stored(pg->ID).Status, "stopped");
  EXPECT_FALSE(m.StartInstance(pg->ID));  // nothing new is launched
  EXPECT_EQ(t.f.pg->starts, 1);
  EXPECT_EQ(t.f.Stored(downloading->ID).Status, "downloading");  // redone at the next start-up
}

}  // namespace
}  // namespace kelvarion::manager
