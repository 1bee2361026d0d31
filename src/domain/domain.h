// The plain records every package passes around, and their JSON form for the page.
//
// Engine kinds and statuses are texts, not enums: a stored row or a page request may
// carry a text the system does not know, and that must reach the place that reports it
// ("unknown engine …") rather than be lost on the way in.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kelvarion::domain {

using Json = nlohmann::ordered_json;

using EngineType = std::string;
inline constexpr const char* kPostgreSQL = "postgresql";
inline constexpr const char* kMySQL = "mysql";
inline constexpr const char* kMariaDB = "mariadb";
inline constexpr const char* kRedis = "redis";

using InstanceStatus = std::string;
inline constexpr const char* kStatusStopped = "stopped";
inline constexpr const char* kStatusDownloading = "downloading";
inline constexpr const char* kStatusStarting = "starting";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusStopping = "stopping";
inline constexpr const char* kStatusError = "error";

// One managed database server.
struct Instance {
  std::string ID;
  std::string Name;
  EngineType Engine;
  std::string Version;
  int Port = 0;
  InstanceStatus Status;
  std::string DataDir;
  std::string ConfigDir;
  std::string LogDir;
  std::string RunDir;
  int PID = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  // Why the last creation, start, stop or run of the server failed; empty when none
  // since the last successful creation or start.
  std::string LastError;
  // The secret every connection over the network must present. Never part of the
  // instance's JSON: only the connection details carry it to the page.
  std::string Password;

  // "running", "starting" or "stopping", or "error" with a process id: a server may be
  // up, so stop-all and the quit prompt must include it.
  [[nodiscard]] bool CountsAsRunning() const;
};

struct ConnectionDetails {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string Database;
  std::string URI;
};

// One progress report of an engine download or of the first initialisation after it.
struct DownloadProgress {
  EngineType Engine;
  std::string Version;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double Percent = 0;
  std::string Phase;  // "downloading", "verifying", "extracting" or "initializing"
  std::string Message;
};

// The outcome of stopping one instance during a stop-all.
struct ShutdownResult {
  std::string InstanceID;
  std::string Name;
  EngineType Engine;
  bool Success = false;
  std::string Error;  // left out of the JSON when empty
};

// Whether `password` may be an instance's password: 1 to 128 printable ASCII characters
// without blanks, which every engine's configuration, URI and tools take as they are. Fails
// with a sentence for the user.
[[nodiscard]] base::Status CheckPassword(std::string_view password);

[[nodiscard]] Json ToJson(const Instance& in);
[[nodiscard]] Json ToJson(const ConnectionDetails& cd);
[[nodiscard]] Json ToJson(const DownloadProgress& p);
[[nodiscard]] Json ToJson(const ShutdownResult& r);
// A list of instances; an empty list is JSON null, as the page expects.
[[nodiscard]] Json ToJson(const std::vector<Instance>& list);

}  // namespace kelvarion::domain
