/*
 * Runs `kelvarion serve` as a child with the data root, manifest URL and a fixed token in its
 * environment, appending its output to serve.log beside the data root. Start learns the HTTP port
 * from the log text written after launch, and Call posts to that port. Kill and Quit clear the
 * pid, so the destructor kills only a program still running. EngineProcesses scans /proc for
 * processes whose executable lies under the engines folder, and KillEngineProcesses kills them in
 * repeated rounds.
 */
#include "crash/serve_harness.h"

#include <httplib.h>
#include <signal.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "process/process.h"

namespace kelvarion::testing {
namespace {

namespace fs = std::filesystem;
// Start puts this token in KELVARION_TOKEN and Call sends it as the bearer, so both uses must stay
// the same.
constexpr const char* kToken = "crash-test-token";

std::string link(int pid, const char* what) {
  std::error_code ec;
  std::string target = fs::read_symlink("/proc/" + std::to_string(pid) + "/" + what, ec).string();
  // The kernel marks a replaced executable's link with " (deleted)" (10 characters); stripping it
  // keeps the prefix check in EngineProcesses working.
  if (target.ends_with(" (deleted)")) target.resize(target.size() - 10);
  return target;
}

int parentOf(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The last ')' is used because the command name in parentheses may itself hold ')' or spaces; in
  // "12 (redis-server) S 45 …" the parent id starts 4 characters after it, giving 45.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  // ") S <ppid> ..."
  return std::atoi(stat->c_str() + close + 4);
}

}  // namespace

Serve::Serve(fs::path root, std::string manifestURL)
    : root_(std::move(root)), manifestURL_(std::move(manifestURL)), log_(root_.parent_path() / "serve.log") {}

Serve::~Serve() {
  if (pid_ > 0) Kill();
}

void Serve::Start() {
  std::vector<std::string> env = process::Environ();
  env.push_back("KELVARION_DATA_DIR=" + root_.string());
  env.push_back("KELVARION_MANIFEST_URL=" + manifestURL_);
  env.push_back(std::string("KELVARION_TOKEN=") + kToken);
  auto log = process::OpenAppend(log_.string());
  if (!log) throw std::runtime_error(log.error().message());
  // The log is appended to across restarts, so only text after this size is searched; an older
  // "serving on" line would otherwise give a stale port.
  const auto before = fs::exists(log_) ? fs::file_size(log_) : 0;
  auto pid = process::Launch({KELVARION_EXE, {"serve", "--listen", "127.0.0.1:0"}, env, ""}, log->get());
  if (!pid) throw std::runtime_error(pid.error().message());
  pid_ = *pid;
  const std::string mark = "Kelvarion is serving on http://127.0.0.1:";
  // 1200 tries of 50 ms make 60 s, ended early if the child dies.
  for (int i = 0; i < 1200; ++i) {
    const std::string text = base::ReadFile(log_.string()).value_or("").substr(before);
    if (const size_t at = text.find(mark); at != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + mark.size());
      return;
    }
    if (!process::Alive(pid_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("kelvarion serve did not come up: " + base::ReadFile(log_.string()).value_or(""));
}

void Serve::Kill() {
  ::kill(pid_, SIGKILL);
  while (process::Alive(pid_)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A zero pid tells the destructor there is nothing left to kill.
  pid_ = 0;
}

bool Serve::Quit() {
  ::kill(pid_, SIGTERM);
  // 800 tries of 50 ms make 40 s.
  for (int i = 0; i < 800 && process::Alive(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool gone = !process::Alive(pid_);
  if (gone) pid_ = 0;
  return gone;
}

domain::Json Serve::Call(const std::string& method, const domain::Json& args) const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(120, 0);
  auto r = c.Post("/api/call/" + method, {{"Authorization", std::string("Bearer ") + kToken}}, args.dump(),
                  "application/json");
  if (!r) throw std::runtime_error(method + ": no answer");
  // Parsing without exceptions marks a non-JSON body as discarded, which is reported with the raw
  // body.
  const domain::Json answer = domain::Json::parse(r->body, nullptr, false);
  if (answer.is_discarded()) throw std::runtime_error(method + ": " + r->body);
  if (answer.contains("error")) throw std::runtime_error(answer["error"].get<std::string>());
  return answer.value("result", domain::Json());
}

std::string Serve::CallError(const std::string& method, const domain::Json& args) const {
  try {
    (void)Call(method, args);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::vector<EngineProcess> EngineProcesses(const fs::path& enginesRoot) {
  // The trailing "/" keeps a sibling folder that shares the name's prefix from matching.
  const std::string root = fs::weakly_canonical(enginesRoot).string() + "/";
  std::vector<EngineProcess> all;
  std::set<int> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    const std::string exe = link(pid, "exe");
    if (!exe.starts_with(root) || !process::Alive(pid)) continue;
    all.push_back({pid, exe, link(pid, "cwd")});
    pids.insert(pid);
  }
  std::vector<EngineProcess> top;
  for (const auto& p : all) {
    // A process whose parent is also an engine process, such as a server's worker, is left out.
    if (!pids.contains(parentOf(p.pid))) top.push_back(p);
  }
  return top;
}

void KillEngineProcesses(const fs::path& enginesRoot) {
  // Children left out while their parent lived show up as top-level once it is killed, so later
  // rounds reach them.
  for (int round = 0; round < 3; ++round) {
    for (const auto& p : EngineProcesses(enginesRoot)) process::KillIfInside(p.pid, enginesRoot.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kelvarion::testing
