// `kelvarion serve` killed with SIGKILL at random moments of creating, starting and
// stopping Redis and PostgreSQL instances, and started again: after every restart the list
// shows what runs, every server has its row, no data folder has two servers, the data
// written earlier is there, and Start works. Servers on an instance's port that the program
// did not start are never adopted and never stopped.
//
// The moments come from a seeded generator (KELVARION_CRASH_SEED overrides the seed); a
// failure names the trial, its point and its delay.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "base/files.h"
#include "crash/serve_harness.h"
#include "engines/env.h"
#include "engines/support.h"
#include "ports/ports.h"
#include "base/fd.h"
#include "process/process.h"
#include "support/engine_mirror.h"

namespace kelvarion::testing {
namespace {

namespace fs = std::filesystem;
using domain::Json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Where the program is killed: an operation on an engine, some time after it was asked for.
struct Point {
  const char* op;
  const char* engine;
  int maxDelayMs;
};
constexpr Point kPoints[] = {
    {"create", "redis", 300},     {"create", "postgresql", 2500}, {"start", "redis", 300},
    {"start", "postgresql", 1500}, {"stop", "redis", 300},          {"stop", "postgresql", 1000},
};
constexpr int kTrials = 30;

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARION_NEED_ENGINE_MIRROR(mirror_);
    redisVersion_ = mirror_.Versions("redis").front();
    for (const auto& [engine, version] : {std::pair{"redis", redisVersion_}, std::pair{"postgresql", pgVersion_}}) {
      auto unpacked = mirror_.Unpack(engine, version, root_ / "engines");
      ASSERT_TRUE(unpacked) << unpacked.error().message();
    }
    serve_ = std::make_unique<Serve>(root_, "file://" + mirror_.ManifestPath().string());
    serve_->Start();
  }
  void TearDown() override {
    serve_.reset();
    KillEngineProcesses(root_ / "engines");
  }

  std::string version(const std::string& engine) const { return engine == "redis" ? redisVersion_ : pgVersion_; }
  Json args(std::initializer_list<Json> list) const { return Json(list); }
  Json rows() const {
    Json list = serve_->Call("ListInstances", Json::array());
    return list.is_null() ? Json::array() : list;
  }
  Json row(const std::string& id) const { return serve_->Call("GetInstance", Json::array({id})); }
  std::string create(const std::string& name, const std::string& engine) {
    Json in = serve_->Call("CreateInstance", Json::array({{{"name", name},
                                                           {"engine", engine},
                                                           {"version", version(engine)},
                                                           {"port", FreePort()}}}));
    settle();
    return in["id"];
  }
  // Waits until no row is in a passing status (creation, a server still coming up or going).
  void settle() const {
    for (int i = 0; i < 1200; ++i) {
      bool passing = false;
      for (const Json& r : rows()) {
        const std::string s = r["status"];
        passing = passing || s == "downloading" || s == "starting" || s == "stopping";
      }
      if (!passing) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "rows never settled: " << rows().dump();
  }

  // Some data in the instance's server, to be found after every crash.
  void writeData(const Json& r) {
    const std::string port = std::to_string(r["port"].get<int>());
    if (r["engine"] == "redis") {
      EXPECT_EQ(tool(r, "redis-cli", {"-p", port, "SET", "crash:marker", "kept"}), "OK\n");
      EXPECT_EQ(tool(r, "redis-cli", {"-p", port, "SAVE"}), "OK\n");
    } else {
      EXPECT_THAT(psql(r, "CREATE TABLE marker (v text); INSERT INTO marker VALUES ('kept')"), HasSubstr("INSERT"));
    }
  }
  std::string readData(const Json& r) {
    const std::string port = std::to_string(r["port"].get<int>());
    if (r["engine"] == "redis") return tool(r, "redis-cli", {"-p", port, "GET", "crash:marker"});
    return psql(r, "SELECT v FROM marker");
  }
  std::string psql(const Json& r, const std::string& sql) {
    return tool(r, "psql", {"-h", "127.0.0.1", "-p", std::to_string(r["port"].get<int>()), "-U", "postgres", "-d",
                            "postgres", "-XAtc", sql});
  }
  // Runs an engine's client against the instance `r`, with the instance's password in each
  // client's own variable; `anonymous` leaves it out (a server that is not the instance's).
  std::string tool(const Json& r, const std::string& name, std::vector<std::string> a, bool anonymous = false) {
    const std::string bin = (root_ / "engines" / (r["engine"].get<std::string>() + "-" + r["version"].get<std::string>()) / "bin").string();
    process::Command cmd = engines::Command(bin, bin + "/" + name, std::move(a));
    if (!anonymous) {
      const std::string password =
          serve_->Call("ConnectionDetails", Json::array({r["id"]})).value("password", "");
      for (const char* var : {"PGPASSWORD=", "REDISCLI_AUTH="}) cmd.Env.push_back(var + password);
    }
    return process::RunCapture(cmd).Text;
  }

  // What the list shows against what runs.
  void checkReality() {
    // A stop tool left running by the killed program ends with its server, a moment later.
    const auto isTool = [](const EngineProcess& p) {
      const std::string name = fs::path(p.exe).filename().string();
      return name == "pg_ctl" || name == "redis-cli" || name == "pg_isready" || name == "psql" || name == "createuser";
    };
    for (int i = 0; i < 200; ++i) {
      const auto procs = EngineProcesses(root_ / "engines");
      if (std::none_of(procs.begin(), procs.end(), isTool)) break;
      std::this_thread::sleep_for(50ms);
    }
    const Json list = rows();
    std::map<std::string, Json> byData;
    for (const Json& r : list) byData[fs::weakly_canonical(r["data_dir"].get<std::string>()).string()] = r;
    std::map<std::string, int> perFolder;
    for (const EngineProcess& p : EngineProcesses(root_ / "engines")) {
      // A client tool of the killed program (its role check) is no server: it holds no
      // data folder and ends on its own.
      if (isTool(p)) continue;
      const auto it = byData.find(p.cwd);
      ASSERT_NE(it, byData.end()) << "a process without an owner: " << p.exe << " in " << p.cwd;
      EXPECT_EQ(++perFolder[p.cwd], 1) << "a second server on " << p.cwd;
      EXPECT_EQ(it->second["status"], "running") << it->second.dump();
      EXPECT_EQ(it->second["pid"], p.pid) << it->second.dump();
    }
    for (const Json& r : list) {
      const bool runs = perFolder.contains(fs::weakly_canonical(r["data_dir"].get<std::string>()).string());
      if (!runs) {
        EXPECT_THAT(r["status"].get<std::string>(), ::testing::AnyOf("stopped", "error")) << r.dump();
        EXPECT_EQ(r["pid"], 0) << r.dump();
      }
    }
  }

  EngineMirror mirror_;
  TempDir tmp_;
  fs::path root_ = tmp_ / "data";
  std::string redisVersion_;
  std::string pgVersion_ = "16.4";
  std::unique_ptr<Serve> serve_;
};

TEST_F(Crash, KilledAtRandomPointsTheListStillShowsWhatRuns) {
  const char* seedText = std::getenv("KELVARION_CRASH_SEED");
  const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::atoi(seedText)) : 20261215u;
  std::mt19937 rng(seed);
  std::vector<int> order;
  for (int i = 0; i < kTrials; ++i) order.push_back(i % static_cast<int>(std::size(kPoints)));
  std::shuffle(order.begin(), order.end(), rng);

  // One long-lived instance per engine, holding data.
  std::map<std::string, std::string> kept;
  for (const char* engine : {"redis", "postgresql"}) {
    kept[engine] = create(std::string("kept-") + engine, engine);
    ASSERT_EQ(serve_->CallError("StartInstance", Json::array({kept[engine]})), "");
    writeData(row(kept[engine]));
  }

  for (int trial = 0; trial < kTrials; ++trial) {
    const Point& point = kPoints[order[trial]];
    const int delay = static_cast<int>(rng() % static_cast<unsigned>(point.maxDelayMs));
    const std::string op = point.op;
    SCOPED_TRACE(fmt::format("seed {} trial {}: {} {} killed after {} ms", seed, trial, op, point.engine, delay));
    const std::string target = kept[point.engine];
    // The operation's precondition, reached normally.
    const std::string status = row(target)["status"];
    if (op == "start" && status != "stopped") {
      ASSERT_EQ(serve_->CallError("StopInstance", Json::array({target})), "");
    }
    if (op == "stop" && status != "running") {
      ASSERT_EQ(serve_->CallError("StartInstance", Json::array({target})), "");
    }

    const std::string name = fmt::format("crash-{}", trial);
    // Ports picked free now: the engines' usual ports may be taken by other programs.
    Json call = op == "create" ? Json::array({{{"name", name},
                                               {"engine", point.engine},
                                               {"version", version(point.engine)},
                                               {"port", FreePort()}}})
                               : Json::array({target});
    const std::string method = op == "create" ? "CreateInstance" : op == "start" ? "StartInstance" : "StopInstance";
    std::thread caller([&] { (void)serve_->CallError(method, call); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    serve_->Kill();
    caller.join();

    serve_->Start();
    settle();
    checkReality();
    if (HasFailure()) return;

    // Start works for every row, and the data is there.
    for (const Json& r : rows()) {
      if (r["status"] != "running") {
        EXPECT_EQ(serve_->CallError("StartInstance", Json::array({r["id"]})), "") << r.dump();
      }
    }
    for (const auto& [engine, id] : kept) EXPECT_EQ(readData(row(id)), "kept\n") << engine;
    checkReality();
    // A created instance goes again, with its server.
    for (const Json& r : rows()) {
      if (r["name"] != name) continue;
      EXPECT_EQ(serve_->CallError("DeleteInstance", Json::array({r["id"]})), "");
      EXPECT_FALSE(fs::exists(fs::path(r["data_dir"].get<std::string>()).parent_path()));
    }
    checkReality();
    if (HasFailure()) return;
  }
  EXPECT_EQ(rows().size(), 2u);
}

// A listener on 127.0.0.1:port, open while the object lives.
base::Fd listenOn(int port) {
  base::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.get(), 4) != 0) {
    throw std::runtime_error("cannot listen");
  }
  return sock;
}

TEST_F(Crash, ForeignServersOnAnInstancesPortAreNeverAdoptedNorStopped) {
  const std::string plain = create("plain", "redis");
  const std::string real = create("real", "redis");
  const Json realRow = row(real);
  const int realPort = realRow["port"];
  const int plainPort = row(plain)["port"];
  ASSERT_EQ(serve_->CallError("StartInstance", Json::array({real})), "");
  ASSERT_EQ(serve_->CallError("StartInstance", Json::array({plain})), "");
  const int ownPid = row(real)["pid"];
  const int plainPid = row(plain)["pid"];

  // The program dies with both servers running; the servers go too. Another Redis, not
  // started for this instance, takes one port, and a plain listener the other.
  serve_->Kill();
  for (const int pid : {ownPid, plainPid}) {
    ::kill(pid, SIGKILL);
    while (process::Alive(pid)) std::this_thread::sleep_for(5ms);
  }
  const fs::path elsewhere = tmp_ / "foreign";
  fs::create_directories(elsewhere);
  const std::string bin = (root_ / "engines" / ("redis-" + redisVersion_) / "bin").string();
  process::Command foreignCmd = engines::Command(
      bin, bin + "/redis-server", {"--port", std::to_string(realPort), "--bind", "127.0.0.1", "--save", ""});
  foreignCmd.Dir = elsewhere.string();
  auto foreign = process::Launch(foreignCmd);
  ASSERT_TRUE(foreign);
  struct KillAtEnd {
    int pid;
    ~KillAtEnd() { ::kill(pid, SIGKILL); }
  } foreignGuard{*foreign};
  // The foreign server has no password, and the program is down while it comes up.
  const auto ping = [&] { return tool(realRow, "redis-cli", {"-p", std::to_string(realPort), "PING"}, true); };
  for (int i = 0; i < 200 && ping() != "PONG\n"; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(ping(), "PONG\n");
  const base::Fd listener = listenOn(plainPort);

  // Not adopted: both rows show "stopped", whatever answers on their ports.
  serve_->Start();
  settle();
  for (const std::string& id : {real, plain}) {
    EXPECT_EQ(row(id)["status"], "stopped");
    EXPECT_EQ(row(id)["pid"], 0);
  }
  // Start reports the port conflict; stop, delete and quit leave the foreign servers be.
  EXPECT_THAT(serve_->CallError("StartInstance", Json::array({real})), HasSubstr("port conflict"));
  EXPECT_THAT(serve_->CallError("StartInstance", Json::array({plain})), HasSubstr("port conflict"));
  EXPECT_EQ(serve_->CallError("StopInstance", Json::array({real})), "");
  EXPECT_EQ(serve_->CallError("StopAll", Json::array()), "");
  EXPECT_EQ(serve_->CallError("DeleteInstance", Json::array({real})), "");
  EXPECT_TRUE(serve_->Quit());
  EXPECT_TRUE(process::Alive(*foreign));
  EXPECT_EQ(ping(), "PONG\n");
  EXPECT_TRUE(ports::TCPProbe(plainPort, 300ms)) << "the plain listener still listens";
}

}  // namespace
}  // namespace kelvarion::testing
