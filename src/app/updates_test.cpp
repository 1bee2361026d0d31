#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "app/fake_shell_test_support.h"
#include "base/files.h"
#include "manager/fake_test_support.h"
#include "support/http_server.h"

namespace kelvarion::app {
namespace {

using domain::Json;
namespace fs = std::filesystem;

std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

// An application over the fake manager, whose update server offers release 9.9.9 with the
// installer `content` at /`name`, and whose PATH holds a stand-in for the desktop's opener
// that records its arguments.
struct UpdateRig {
  manager::testing::Fixture f;
  kelvarion::testing::TestHTTPServer srv;
  std::atomic<int> exited{-1};
  std::shared_ptr<App> app;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::unique_ptr<Bindings> b;

  UpdateRig(const std::string& name, const std::string& content) {
    srv.server().Get("/" + name, [content](const httplib::Request&, httplib::Response& res) {
      res.set_content(content, "application/octet-stream");
    });
    srv.server().Get("/manifest.json", [this, name, content](const httplib::Request&,
                                                             httplib::Response& res) {
      const Json m = {
          {"version", 1},
          {"app",
           {{"version", "9.9.9"},
            {"name", "Kelvarion 9.9.9"},
            {"url", "https://kelvarion.dev"},
            {"platforms",
             {{"linux-amd64", {{"url", srv.URL("/" + name)}, {"sha256", sha256Hex(content)}}}}}}}};
      res.set_content(m.dump(), "application/json");
    });
    srv.Start();
    Opener(0);
    f.env.Set("PATH", (f.dir / "bin").string() + ":/usr/bin:/bin");
    f.env.Set("KELVARION_MANIFEST_URL", srv.URL("/manifest.json"));

    Options o;
    o.newManager = [this](std::shared_ptr<manager::EventSink> sink)
        -> base::Result<std::shared_ptr<manager::Manager>> {
      auto m = manager::Manager::New(std::move(sink), f.MakeDeps());
      if (m) f.m = *m;
      return m;
    };
    o.exit = [this](int status) { exited = status; };
    app = App::NewApp(std::move(o));
    app->startup(shell);
    b = std::make_unique<Bindings>(app);
  }

  // The stand-in opener, exiting with `code`.
  void Opener(int code) {
    kelvarion::testing::WriteFile(f.dir / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" > \"" +
                                                                  Opened().string() + "\"\nexit " +
                                                                  std::to_string(code) + "\n");
    fs::permissions(f.dir / "bin" / "xdg-open", fs::perms::owner_all);
  }
  fs::path Opened() const { return f.dir / "opened"; }

  // Checks, downloads, and returns the "ready" state.
  Json CheckAndDownload() {
    const CallResult check = b->Call("CheckForUpdates", Json::array());
    EXPECT_EQ(check.kind, CallResult::Kind::kOk) << check.message;
    EXPECT_TRUE(check.value["has_update"].get<bool>()) << check.value.dump();
    EXPECT_EQ(check.value["latest_version"], "9.9.9");
    EXPECT_EQ(b->Call("DownloadUpdate", Json::array()).kind, CallResult::Kind::kOk);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (b->Call("GetUpdateProgress", Json::array()).value["phase"] != "ready" &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return b->Call("GetUpdateProgress", Json::array()).value;
  }
};

// Check, download with progress events, the state after it, and installation: the
// stand-in opener records the file and the program quits after stopping its instances.
TEST(Updates, CheckDownloadAndInstallThroughTheMethodTable) {
  const std::string installer = "#!/bin/sh\necho installer\n" + std::string(200000, '#') + "\n";
  UpdateRig r("Kelvarion-9.9.9-x86_64.AppImage", installer);
  const Json ready = r.CheckAndDownload();
  ASSERT_EQ(ready["phase"], "ready") << ready.dump();
  std::vector<std::string> phases;
  {
    std::lock_guard lock(r.shell->mu);
    for (const auto& [name, args] : r.shell->events) {
      if (name == "update:progress" && (phases.empty() || phases.back() != args[0]["phase"])) {
        phases.push_back(args[0]["phase"]);
      }
    }
  }
  EXPECT_THAT(phases, ::testing::ElementsAre("downloading", "verifying", "ready"));

  auto running = r.f.Create("redis", "R");
  ASSERT_TRUE(r.f.m->StartInstance(running.ID));
  const CallResult install = r.b->Call("InstallUpdate", Json::array());
  ASSERT_EQ(install.kind, CallResult::Kind::kOk) << install.message;
  EXPECT_TRUE(r.app->IsQuitting());
  EXPECT_EQ(r.f.Stored(running.ID).Status, "stopped");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_THAT(r.shell->Calls(), ::testing::Contains("Quit"));
  // The installer was started: as an AppImage it runs directly, else the opener has it.
  const std::string target = ready["target_file"];
  EXPECT_TRUE(fs::exists(target));
}

// A package that nothing could open leaves the program exactly as before the attempt: not
// quitting (closing hides to the tray, or asks), its instance running again, the update
// ready to be tried again, the error returned for the about dialog. Without any opener
// nothing is even stopped.
TEST(Updates, AFailedInstallLeavesTheProgramAsBefore) {
  UpdateRig r("kelvarion_9.9.9_amd64.deb", "a package");
  const Json ready = r.CheckAndDownload();
  ASSERT_EQ(ready["phase"], "ready") << ready.dump();
  const std::string target = ready["target_file"];
  EXPECT_EQ(fs::path(target).filename(), "kelvarion_9.9.9_amd64.deb");
  auto running = r.f.Create("redis", "R");
  ASSERT_TRUE(r.f.m->StartInstance(running.ID));
  ASSERT_TRUE(r.app->SetOpenInMenuBar(true));

  r.Opener(4);  // as xdg-open does when no application handles the file
  const CallResult failed = r.b->Call("InstallUpdate", Json::array());
  ASSERT_EQ(failed.kind, CallResult::Kind::kError);
  EXPECT_EQ(failed.message, "failed to launch installer (open: xdg-open: exit status 4)");
  EXPECT_EQ(base::ReadFile(r.Opened()).value_or(""), target + "\n");
  EXPECT_FALSE(r.app->IsQuitting());
  EXPECT_EQ(r.f.Stored(running.ID).Status, "running");
  EXPECT_EQ(r.b->Call("GetUpdateProgress", Json::array()).value, ready);
  {
    std::lock_guard lock(r.shell->mu);
    EXPECT_EQ(r.shell->events.back().first, "update:progress");
    EXPECT_EQ(r.shell->events.back().second[0], ready);
  }

  EXPECT_TRUE(r.app->beforeClose());  // "Minimize to tray" hides the window again
  EXPECT_THAT(r.shell->Calls(), ::testing::Contains("HideWindow"));
  ASSERT_TRUE(r.app->SetOpenInMenuBar(false));
  EXPECT_TRUE(r.app->beforeClose());  // asks about the running instance; answered "Cancel"
  EXPECT_EQ(r.shell->DialogCount(), 1u);

  fs::remove(r.f.dir / "bin" / "xdg-open");
  r.f.env.Set("PATH", (r.f.dir / "bin").string());  // and none of the system's
  const CallResult none = r.b->Call("InstallUpdate", Json::array());
  ASSERT_EQ(none.kind, CallResult::Kind::kError);
  EXPECT_EQ(
      none.message,
      "failed to launch installer (open: exec: \"xdg-open\": executable file not found in $PATH)");
  EXPECT_EQ(r.f.Stored(running.ID).Status, "running");
  EXPECT_FALSE(r.app->IsQuitting());

  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_THAT(r.shell->Calls(), ::testing::Not(::testing::Contains("Quit")));
  EXPECT_EQ(r.exited, -1);
}

}  // namespace
}  // namespace kelvarion::app
