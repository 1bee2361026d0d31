// The one golden copy of the managed postgresql.conf the tests expect an instance to get:
// tests compare the written file with it, byte for byte, rather than keeping copies of
// the template of their own.
#pragma once

#include <string>
#include <vector>

namespace kelvarion::testing {

// The file's lines (without their line feeds) for an instance called `name` on `port`;
// `quotedUserFile`, `quotedDataDir`, `quotedHbaFile` and `quotedSocketDir` are the user's
// file, the data folder, the managed pg_hba.conf and the socket's folder as the file quotes
// them.
inline std::vector<std::string> PostgresConfigLines(const std::string& name, int port,
                                                    const std::string& quotedUserFile,
                                                    const std::string& quotedDataDir,
                                                    const std::string& quotedHbaFile,
                                                    const std::string& quotedSocketDir) {
  return {
      "# Kelvarion managed postgresql.conf: written anew at every start. Your own settings",
      "# go in postgresql.user.conf beside it (or through ALTER SYSTEM); the keys below are",
      "# Kelvarion's and win over both.",
      "# Instance: " + name,
      "",
      "include_if_exists = " + quotedUserFile,
      "",
      "listen_addresses = '127.0.0.1'",
      "port = " + std::to_string(port),
      "",
      "# Data directory (managed by Kelvarion)",
      "data_directory = " + quotedDataDir,
      "",
      "# Logging: the server's standard error, which Kelvarion keeps in the instance's log",
      "log_destination = 'stderr'",
      "logging_collector = off",
      "",
      "# Who may connect: the managed pg_hba.conf asks for the password over the network;",
      "# the socket, for this program's own use, is open to the instance's owner alone",
      "hba_file = " + quotedHbaFile,
      "password_encryption = 'scram-sha-256'",
      "unix_socket_directories = " + quotedSocketDir,
      "unix_socket_permissions = 0700",
  };
}

// The whole file: every line ends with a line feed.
inline std::string PostgresConfigText(const std::string& name, int port,
                                      const std::string& quotedUserFile,
                                      const std::string& quotedDataDir,
                                      const std::string& quotedHbaFile,
                                      const std::string& quotedSocketDir) {
  std::string text;
  for (const std::string& line : PostgresConfigLines(name, port, quotedUserFile, quotedDataDir,
                                                     quotedHbaFile, quotedSocketDir))
    text += line + "\n";
  return text;
}

}  // namespace kelvarion::testing
