// What the PostgreSQL adapter says to its own server without any client tool: a SCRAM
// verifier of a password (so that the password itself never reaches the server, its
// statement log or a process's arguments), and statements run over the server's private
// socket with the protocol's simple queries.
//
// Stateless; callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvarion::engines::postgres {

// The rows a query answered, each value as text (NULL as "").
using Rows = std::vector<std::vector<std::string>>;

// The verifier the server stores for `password` with SCRAM-SHA-256:
// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>" (base64). The password is
// taken as its bytes: the server's own preparation of a password changes nothing in
// printable ASCII, the only characters an instance's password may hold.
[[nodiscard]] std::string ScramVerifier(std::string_view password,
                                        std::span<const unsigned char> salt, int iterations = 4096);
// As above with 16 fresh random bytes of salt.
[[nodiscard]] std::string ScramVerifier(std::string_view password);

// Connects to the Unix socket `socketPath` as `user` to the database of the same name,
// which must be let in without a password, and runs each of `queries` as one simple query,
// in order (a query may hold several statements). Each exchange is bounded by a 10 s
// time-out. Fails with the server's own message ("ERROR: …") for the first query that
// fails (those after it do not run), or with what went wrong on the way
// ("connect <path>: <reason>", "the server asks for a password on its private socket").
[[nodiscard]] base::Status RunQueries(const std::string& socketPath, std::string_view user,
                                      std::span<const std::string> queries);
// As RunQueries, in the database `database`, with the rows the last query answered.
[[nodiscard]] base::Result<Rows> QueryRows(const std::string& socketPath, std::string_view user,
                                           std::string_view database,
                                           std::span<const std::string> queries);

}  // namespace kelvarion::engines::postgres
