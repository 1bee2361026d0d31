// A stand-in for MySQL's "mysqld" and "mysqladmin": no MySQL build can be had on the test
// machines, so the adapter's paths are shown against this small program, copied into a
// fake engine folder under both names. It acts by the name it is started under.
//
// Every run appends one line to the file named by FAKE_TOOL_LOG:
//   <name> <arguments...> MYSQL_HOME=<value, or - when unset>
//
// mysqld --defaults-file=F [--datadir=D] --initialize-insecure
//     creates <datadir>/mysql (datadir: D, else read from F); with FAKE_MYSQLD=fail-init it
//     prints an error and exits with 1 instead; with FAKE_MYSQLD=hang-init it creates the
//     folder and then never ends, as a run cut short.
// mysqld --defaults-file=F --validate-config
//     reads F and the files its "!include" lines name; an option whose name begins with
//     "no_such" is unknown: it prints the server's two error lines for it and exits with 1,
//     else it exits with 0 saying nothing.
// mysqld --defaults-file=F
//     works in <datadir>, writes its id to <pid-file>, listens on 127.0.0.1:<port from F>,
//     says so on standard output, and ends (removing the pid file) when a client sends
//     "shutdown".
// mysqladmin ... -P <port> shutdown
//     sends "shutdown" and waits until the port is closed; prints a "Can't connect" error
//     (exit 1) when nothing listens; with FAKE_MYSQLADMIN=fail it prints other output and
//     exits with 1 without contacting anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void logCall(const std::string& name, int argc, char** argv) {
  const std::string file = env("FAKE_TOOL_LOG");
  if (file.empty()) return;
  std::ofstream log(file, std::ios::app);
  log << name;
  for (int i = 1; i < argc; ++i) log << ' ' << argv[i];
  const char* home = std::getenv("MYSQL_HOME");
  log << " MYSQL_HOME=" << (home ? home : "-") << '\n';
}

// The value of the first "key = value" line of the defaults file.
std::string option(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
  }
  return "";
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The first unknown option line of `file` and the files it includes ("" for none).
std::string unknownOption(const std::string& file) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("!include ", 0) == 0) {
      if (std::string inner = unknownOption(line.substr(9)); !inner.empty()) return inner;
    } else if (line.rfind("no_such", 0) == 0) {
      std::string kv;
      for (char c : line) {
        if (c != ' ') kv += c;
      }
      return kv;
    }
  }
  return "";
}

int mysqld(const std::vector<std::string>& args) {
  std::string defaults, datadir;
  bool initialize = false, validate = false;
  for (const auto& a : args) {
    if (a.rfind("--defaults-file=", 0) == 0) defaults = a.substr(16);
    if (a == "--initialize-insecure") initialize = true;
    if (a == "--validate-config") validate = true;
    if (a.rfind("--datadir=", 0) == 0) datadir = a.substr(10);
  }
  if (validate) {
    const std::string unknown = unknownOption(defaults);
    if (unknown.empty()) return 0;
    std::fprintf(stderr,
                 "2024-05-02T10:00:00.000000Z 0 [ERROR] [MY-000067] [Server] unknown variable "
                 "'%s'.\n"
                 "2024-05-02T10:00:00.000000Z 0 [ERROR] [MY-010119] [Server] Aborting\n",
                 unknown.c_str());
    return 1;
  }
  if (initialize) {
    if (env("FAKE_MYSQLD") == "fail-init") {
      std::fprintf(
          stderr,
          "[ERROR] [MY-010457] --initialize specified but the data directory is unusable\n");
      return 1;
    }
    const std::string data = datadir.empty() ? option(defaults, "datadir") : datadir;
    if (data.empty() || ::mkdir((data + "/mysql").c_str(), 0750) != 0) {
      std::fprintf(stderr, "[ERROR] cannot create %s/mysql\n", data.c_str());
      return 1;
    }
    while (env("FAKE_MYSQLD") == "hang-init") ::pause();
    std::printf("[Note] data directory initialised\n");
    return 0;
  }
  const int port = std::atoi(option(defaults, "port").c_str());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "[ERROR] cannot listen on port %d\n", port);
    return 1;
  }
  // As the real server: the data folder becomes the working folder, and the process id
  // goes to the pid file until the server shuts down.
  const std::string pidFile = option(defaults, "pid-file");
  if (::chdir(option(defaults, "datadir").c_str()) != 0) {
    std::fprintf(stderr, "[ERROR] cannot change to the data directory\n");
    return 1;
  }
  if (!pidFile.empty()) std::ofstream(pidFile) << ::getpid() << '\n';
  std::printf("fake mysqld ready for connections on port %d\n", port);
  std::fflush(stdout);
  while (true) {
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) continue;
    char buf[64] = {};
    const ssize_t n = ::read(conn, buf, sizeof buf - 1);
    ::close(conn);
    if (n > 0 && std::strncmp(buf, "shutdown", 8) == 0) {
      ::close(fd);
      if (!pidFile.empty()) ::unlink(pidFile.c_str());
      std::printf("fake mysqld shutting down\n");
      return 0;
    }
  }
}

int mysqladmin(const std::vector<std::string>& args) {
  if (env("FAKE_MYSQLADMIN") == "fail") {
    std::fprintf(
        stderr,
        "mysqladmin: shutdown failed; error: 'Access denied; you need the SHUTDOWN privilege'\n");
    return 1;
  }
  int port = 0;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-P") port = std::atoi(args[i + 1].c_str());
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr,
                 "mysqladmin: connect to server at '127.0.0.1' failed\n"
                 "error: 'Can't connect to MySQL server on '127.0.0.1:%d' (111)'\n",
                 port);
    return 1;
  }
  (void)!::write(fd, "shutdown\n", 9);
  ::close(fd);
  for (int i = 0; i < 100 && canConnect(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  logCall(name, argc, argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (name == "mysqld") return mysqld(args);
  if (name == "mysqladmin") return mysqladmin(args);
  std::fprintf(stderr, "fake tool: unknown name %s\n", name.c_str());
  return 2;
}
