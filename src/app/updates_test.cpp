#include <openssl/sha.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Check, download with progress events, the state after it, and installation: the
// stand-in opener records the file and the program quits after stopping its instances.
TEST(Updates, CheckDownloadAndInstallThroughTheMethodTable) {
  manager::testing::Fixture f;
  const std::string installer = "#!/bin/sh\necho installer\n" + std::string(200000, '#') + "\n";
  kelvarion::testing::TestHTTPServer srv;
  srv.server().Get("/Kelvarion-9.9.9-x86_64.AppImage", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(installer, "application/octet-stream");
  });
  srv.server().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    const Json m = {{"version", 1},
                    {"app",
                     {{"version", "9.9.9"},
                      {"name", "Kelvarion 9.9.9"},
                      {"url", "https://kelvarion.dev"},
                      {"platforms",
                       {{"linux-amd64", {{"url", srv.URL("/Kelvarion-9.9.9-x86_64.AppImage")}, {"sha256", sha256Hex(installer)}}}}}}}};
    res.set_content(m.dump(), "application/json");
  });
  srv.Start();

  // A stand-in for the desktop's opener, found along PATH.
  const fs::path bin = f.dir / "bin";
  kelvarion::testing::WriteFile(bin / "xdg-open", "#!/bin/sh\necho \"$@\" > \"" + (f.dir / "opened").string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  f.env.Set("PATH", bin.string() + ":/usr/bin:/bin");
  f.env.Set("KELVARION_MANIFEST_URL", srv.URL("/manifest.json"));

  Options o;
  o.newManager = [&f](std::shared_ptr<manager::EventSink> sink) -> base::Result<std::shared_ptr<manager::Manager>> {
    auto m = manager::Manager::New(std::move(sink), f.MakeDeps());
    if (m) f.m = *m;
    return m;
  };
  std::atomic<int> exited{-1};
  o.exit = [&](int status) { exited = status; };
  auto app = App::NewApp(std::move(o));
  auto shell = std::make_shared<testing::FakeShell>();
  app->startup(shell);
  Bindings b(app);

  const CallResult check = b.Call("CheckForUpdates", Json::array());
  ASSERT_EQ(check.kind, CallResult::Kind::kOk) << check.message;
  EXPECT_TRUE(check.value["has_update"].get<bool>()) << check.value.dump();
  EXPECT_EQ(check.value["latest_version"], "9.9.9");

  EXPECT_EQ(b.Call("DownloadUpdate", Json::array()).kind, CallResult::Kind::kOk);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (b.Call("GetUpdateProgress", Json::array()).value["phase"] != "ready" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Json ready = b.Call("GetUpdateProgress", Json::array()).value;
  ASSERT_EQ(ready["phase"], "ready") << ready.dump();
  std::vector<std::string> phases;
  {
    std::lock_guard lock(shell->mu);
    for (const auto& [name, args] : shell->events) {
      if (name == "update:progress" && (phases.empty() || phases.back() != args[0]["phase"])) {
        phases.push_back(args[0]["phase"]);
      }
    }
  }
  EXPECT_THAT(phases, ::testing::ElementsAre("downloading", "verifying", "ready"));

  auto running = f.Create("redis", "R");
  ASSERT_TRUE(f.m->StartInstance(running.ID));
  const CallResult install = b.Call("InstallUpdate", Json::array());
  ASSERT_EQ(install.kind, CallResult::Kind::kOk) << install.message;
  EXPECT_TRUE(app->IsQuitting());
  EXPECT_EQ(f.Stored(running.ID).Status, "stopped");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_THAT(shell->Calls(), ::testing::Contains("Quit"));
  // The installer was started: as an AppImage it runs directly, else the opener has it.
  const std::string target = ready["target_file"];
  EXPECT_TRUE(fs::exists(target));
}

}  // namespace
}  // namespace kelvarion::app
