// The PostgreSQL adapter: "initdb" creates the cluster (superuser "postgres", trust
// authentication, UTF8, no locale), "postgres" is the server reading the managed
// postgresql.conf in ConfigDir, the health probe is the server's own "ready" in its process
// file plus a connection to its port, "pg_ctl" stops the server, and after every start a
// background task makes sure the superuser roles "postgres" and "dev" both exist
// ("createuser").
//
// Stateless: one object serves every instance from any thread (see engines/engine.h).
#pragma once

#include <string>
#include <string_view>

#include "engines/engine.h"

namespace kelvarion::engines::postgres {

class Adapter final : public engineRunner {
 public:
  [[nodiscard]] base::Result<std::vector<std::string>> AvailableVersions() const override;
  [[nodiscard]] domain::ConnectionDetails ConnectionDetails(
      const domain::Instance& in) const override;
  [[nodiscard]] base::Result<std::string> EngineBinPath(const std::string& version) const override;
  [[nodiscard]] base::Status Initialize(const domain::Instance& in) const override;
  [[nodiscard]] bool IsRunning(const domain::Instance& in) const override;
  [[nodiscard]] base::Result<ProcessHandle> Start(const domain::Instance& in) const override;
  [[nodiscard]] base::Status Stop(const domain::Instance& in) const override;
  [[nodiscard]] domain::EngineType Type() const override;
  [[nodiscard]] int ServerPID(const domain::Instance& in) const override;
  [[nodiscard]] base::Status ValidatePort(int port) const override;
  [[nodiscard]] base::Status WriteConfig(const domain::Instance& in) const override;

  // The full path of an engine tool; the tool itself is not looked for.
  [[nodiscard]] base::Result<std::string> binExe(const std::string& version,
                                                 const std::string& tool) const;
  [[nodiscard]] base::Status writeConfig(const domain::Instance& in) const;
  // Waits (up to 25 probes 200 ms apart) for the server, then creates the superuser role
  // "dev" when it is missing (the cluster's own superuser "postgres" connects). Failures
  // are silent.
  void ensureRoles(const domain::Instance& in) const;
  [[nodiscard]] bool tcpProbe(int port) const;
};

// The text of the managed postgresql.conf.
[[nodiscard]] std::string ConfigText(const domain::Instance& in);

// A value in single quotes as PostgreSQL's configuration files read it: a quote is doubled,
// a backslash and the line-ending characters are escaped. Any path stays the same path.
[[nodiscard]] std::string QuoteConfigString(std::string_view value);

}  // namespace kelvarion::engines::postgres
