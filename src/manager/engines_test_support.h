// The manager with the real adapters, downloader and process layer over a data root of its
// own, fetching real engine builds from the engine mirror served on 127.0.0.1: the fixture
// of the manager's real-engine tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "manager/fake_test_support.h"
#include "paths/paths.h"
#include "process/process.h"
#include "support/engine_mirror.h"

namespace kelvarion::manager::testing {

using kelvarion::testing::EngineMirror;
using kelvarion::testing::EngineSandbox;
using kelvarion::testing::TestHTTPServer;

class ManagerEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARION_NEED_ENGINE_MIRROR(mirror_);
    mirror_.Serve(server_);
    server_.Start();
    open();
  }

  // A manager over the sandbox's data root (again), once the mirror's manifest is its own;
  // `tweak` changes its parts first.
  void open(const std::function<void(Deps&)>& tweak = nullptr) {
    Deps deps = DefaultDeps();
    if (tweak) tweak(deps);
    const std::string url = server_.URL("/manifest.json");
    deps.fetchManifest = [url](const std::string&) { return manifest::FetchFrom(url, ""); };
    deps.discover = nullptr;  // the mirror's builds only, whatever this machine has installed
    sink_->Clear();
    auto m = Manager::New(sink_, deps);
    ASSERT_TRUE(m) << m.error().message();
    m_ = *m;
    // The refresh runs in the background: wait for the mirror's manifest (the built-in copy
    // lists the same versions, but its addresses lead elsewhere).
    ASSERT_TRUE(sink_->WaitFor("manifest:refreshed"));
    ASSERT_EQ(m_->AvailableVersions("redis").value(), mirror_.Versions("redis"));
  }

  void TearDown() override {
    if (m_) (void)m_->StopAllWithResults();  // never leave a server behind
  }

  // Waits until the instance has left "downloading" (up to two minutes for a download).
  domain::Instance settle(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (m_->GetInstance(id)->Status == domain::kStatusDownloading &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return m_->GetInstance(id).value();
  }

  // Runs one of the engine's own client programs against the instance.
  std::string client(const domain::Instance& in, const std::string& tool,
                     std::vector<std::string> args) {
    const std::string bin = paths::EnginePath(in.Engine, in.Version) + "/bin";
    process::Command cmd{bin + "/" + tool, std::move(args), process::Environ(), ""};
    cmd.Env.push_back("LD_LIBRARY_PATH=" + paths::EnginePath(in.Engine, in.Version) + "/lib");
    // Each client's own variable for the password: never its command line.
    for (const char* var : {"PGPASSWORD=", "REDISCLI_AUTH=", "MYSQL_PWD="})
      cmd.Env.push_back(var + in.Password);
    return process::RunCapture(cmd).Text;
  }

  EngineMirror mirror_;
  EngineSandbox box_;
  TestHTTPServer server_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<Manager> m_;
};

}  // namespace kelvarion::manager::testing
