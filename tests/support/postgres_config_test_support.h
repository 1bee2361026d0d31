// The one golden copy of the managed postgresql.conf the tests expect an instance to get:
// tests compare the written file with it, byte for byte, rather than keeping copies of
// the template of their own.
#pragma once

#include <string>
#include <vector>

namespace kelvarion::testing {

// The file's lines (without their line feeds) for an instance called `name` on `port`;
// `quotedDataDir`, `quotedHbaFile` and `quotedSocketDir` are the data folder, the managed
// pg_hba.conf and the socket's folder as the file quotes them.
inline std::vector<std::string> PostgresConfigLines(const std::string& name, int port,
                                                    const std::string& quotedDataDir,
                                                    const std::string& quotedHbaFile,
                                                    const std::string& quotedSocketDir) {
  return {
      "# Kelvarion managed postgresql.conf",
      "# Instance: " + name,
      "",
      "listen_addresses = '127.0.0.1'",
      "port = " + std::to_string(port),
      "",
      "# Data directory (managed by Kelvarion)",
      "data_directory = " + quotedDataDir,
      "",
      "# Logging",
      "log_destination = 'stderr'",
      "logging_collector = off",
      "",
      "# Who may connect: the managed pg_hba.conf asks for the password over the network;",
      "# the socket, for this program's own use, is open to the instance's owner alone",
      "hba_file = " + quotedHbaFile,
      "password_encryption = 'scram-sha-256'",
      "unix_socket_directories = " + quotedSocketDir,
      "unix_socket_permissions = 0700",
      "",
      "# Resource tuning for local dev",
      "max_connections = 50",
      "shared_buffers = 32MB",
      "work_mem = 4MB",
      "maintenance_work_mem = 64MB",
      "",
      "# Don't fsync aggressively on dev machine  ",
      "fsync = on",
      "synchronous_commit = local",
  };
}

// The whole file: every line ends with a line feed.
inline std::string PostgresConfigText(const std::string& name, int port,
                                      const std::string& quotedDataDir,
                                      const std::string& quotedHbaFile,
                                      const std::string& quotedSocketDir) {
  std::string text;
  for (const std::string& line :
       PostgresConfigLines(name, port, quotedDataDir, quotedHbaFile, quotedSocketDir))
    text += line + "\n";
  return text;
}

}  // namespace kelvarion::testing
