/*
 * Speaks just enough of the PostgreSQL wire protocol (version 3.0) over a Unix socket to run
 * statements as a user, and builds SCRAM-SHA-256 verifiers. run connects with 10-second send and
 * receive limits, sends the start-up message and reads up to the first "ready for query", failing
 * if the server asks for any authentication. It then sends each query as a simple Query message,
 * stops at the first one that fails and collects data rows of the last query only, ending with a
 * Terminate message. Conn frames the messages and untilReady reads each reply.
 */
#include "engines/postgres/wire.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/files.h"

namespace kelvarion::engines::postgres {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

std::string base64(std::span<const unsigned char> bytes) {
  // Four characters per three bytes, rounded up: a 16-byte salt gives 24 characters, a 32-byte
  // digest 44.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Digest hmac(std::span<const unsigned char> key, std::string_view text) {
  Digest out{};
  unsigned int len = 0;
  // HMAC-SHA256 of `text` under `key`, always 32 bytes.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &len);
  return out;
}

// The messages of the protocol this file needs: a type byte (none for the start-up
// message), a 4-byte big-endian length that counts itself, and the payload.
void putInt32(std::string& out, uint32_t v) {
  const uint32_t be = htonl(v);
  out.append(reinterpret_cast<const char*>(&be), 4);
}

std::string message(char type, std::string_view payload) {
  std::string out(1, type);
  // The length counts itself and the payload but not the type byte: Terminate ('X', empty payload)
  // becomes 'X' followed by the length 4.
  putInt32(out, static_cast<uint32_t>(payload.size() + 4));
  out.append(payload);
  return out;
}

class Conn {
 public:
  explicit Conn(base::Fd fd) : fd_(std::move(fd)) {}

  base::Status send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error here instead of a SIGPIPE that would
      // end the process. A partial send leaves the rest for the next round.
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Fail("send: " + base::ErrnoText(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  // The next message: its type and payload.
  base::Status receive(char& type, std::string& payload) {
    char head[5];
    // Five bytes: the type, then the big-endian length.
    if (auto st = readExact(head, sizeof head); !st) return st;
    type = head[0];
    uint32_t be = 0;
    std::memcpy(&be, head + 1, 4);
    const uint32_t len = ntohl(be);
    // Nothing this file asks for comes near a megabyte.
    if (len < 4 || len > (1u << 20)) return base::Fail("malformed reply from the server");
    // The length counts its own four bytes, so the payload is len - 4 bytes; the check above
    // rejects anything under 4 or over 1 MiB before allocating.
    payload.assign(len - 4, '\0');
    return readExact(payload.data(), payload.size());
  }

 private:
  base::Status readExact(char* into, size_t size) {
    while (size > 0) {
      // With SO_RCVTIMEO set in run, a silent server makes recv fail with a timeout error after 10
      // seconds instead of blocking.
      const ssize_t n = ::recv(fd_.get(), into, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail("receive: " + base::ErrnoText(errno));
      if (n == 0) return base::Fail("the server closed the connection");
      into += n;
      size -= static_cast<size_t>(n);
    }
    return base::Ok();
  }

  base::Fd fd_;
};

// "SEVERITY: message" from the fields of an error reply.
std::string errorText(const std::string& payload) {
  std::string severity = "ERROR", text;
  // Fields are a code byte and a NUL-terminated value, ended by a zero byte. For example,
  // "SERROR\0Mrelation x does not exist\0\0" gives "ERROR: relation x does not exist".
  for (size_t at = 0; at < payload.size() && payload[at] != '\0';) {
    const char field = payload[at++];
    const size_t end = payload.find('\0', at);
    if (end == std::string::npos) break;
    if (field == 'S') severity = payload.substr(at, end - at);
    if (field == 'M') text = payload.substr(at, end - at);
    at = end + 1;
  }
  return severity + ": " + text;
}

// The values of a data row ('D'), NULL as "".
std::vector<std::string> dataRow(const std::string& payload) {
  std::vector<std::string> out;
  if (payload.size() < 2) return out;
  // A 16-bit column count, then per column a 32-bit length and that many bytes; length -1 is NULL.
  // A negative or overrunning length gives "" for that column without advancing.
  const int count =
      (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  size_t at = 2;
  for (int i = 0; i < count && at + 4 <= payload.size(); ++i) {
    uint32_t be = 0;
    std::memcpy(&be, payload.data() + at, 4);
    at += 4;
    const auto len = static_cast<int32_t>(ntohl(be));
    if (len < 0 || at + static_cast<size_t>(len) > payload.size()) {
      out.emplace_back();
      continue;
    }
    out.push_back(payload.substr(at, static_cast<size_t>(len)));
    at += static_cast<size_t>(len);
  }
  return out;
}

// Reads up to the server's "ready for query"; the first error reply read on the way is the
// result. Data rows go to `rows` when given.
base::Status untilReady(Conn& conn, Rows* rows = nullptr) {
  std::string failure;
  for (;;) {
    char type = 0;
    std::string payload;
    if (auto st = conn.receive(type, payload); !st) return st;
    // A non-fatal error is kept while reading goes on to 'Z', so the connection is back in step
    // for the next query.
    if (type == 'E') {
      std::string text = errorText(payload);
      // After a fatal error the server closes the connection: no "ready" follows.
      if (text.starts_with("FATAL") || text.starts_with("PANIC")) return base::Fail(text);
      if (failure.empty()) failure = std::move(text);
    }
    if (type == 'R') {
      uint32_t be = 0;
      if (payload.size() >= 4) std::memcpy(&be, payload.data(), 4);
      // An authentication request other than 0 (AuthenticationOk) means the server wants
      // credentials, which this client never sends.
      if (ntohl(be) != 0) return base::Fail("the server asks for a password on its private socket");
    }
    if (type == 'D' && rows != nullptr) rows->push_back(dataRow(payload));
    if (type == 'Z') break;
  }
  if (!failure.empty()) return base::Fail(failure);
  return base::Ok();
}

}  // namespace

std::string ScramVerifier(std::string_view password, std::span<const unsigned char> salt,
                          int iterations) {
  Digest salted{};
  // The PBKDF2-HMAC-SHA256 of the password and salt gives the salted password the two keys are
  // derived from.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(salted.size()), salted.data());
  const Digest clientKey = hmac(salted, "Client Key");
  Digest storedKey{};
  SHA256(clientKey.data(), clientKey.size(), storedKey.data());
  const Digest serverKey = hmac(salted, "Server Key");
  // The text PostgreSQL keeps as a SCRAM-SHA-256 password:
  // "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>", each binary part in base64.
  return "SCRAM-SHA-256$" + std::to_string(iterations) + ":" + base64(salt) + "$" +
         base64(storedKey) + ":" + base64(serverKey);
}

std::string ScramVerifier(std::string_view password) {
  // A fresh random 16-byte salt per call, so two verifiers of the same password differ; the
  // iteration count is the default of the declaration.
  std::array<unsigned char, 16> salt{};
  (void)RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  return ScramVerifier(password, salt);
}

namespace {

base::Status run(const std::string& socketPath, std::string_view user, std::string_view database,
                 std::span<const std::string> queries, Rows* rows) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail("socket: " + base::ErrnoText(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating NUL, which the copy below includes.
  if (socketPath.size() >= sizeof addr.sun_path)
    return base::Fail("connect " + socketPath + ": the path is too long for a socket");
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return base::Fail("connect " + socketPath + ": " + base::ErrnoText(errno));
  Conn conn(std::move(fd));

  std::string startup;
  // 196608 is 3 << 16: major version 3 in the high half, minor 0 in the low.
  putInt32(startup, 196608);  // protocol 3.0
  for (std::string_view part :
       {std::string_view("user"), user, std::string_view("database"), database})
    startup.append(part).push_back('\0');
  startup.push_back('\0');
  std::string first;
  // The start-up message has no type byte, so only its length, counting itself, goes in front.
  putInt32(first, static_cast<uint32_t>(startup.size() + 4));
  if (auto st = conn.send(first + startup); !st) return st;
  if (auto st = untilReady(conn); !st) return st;

  base::Status result = base::Ok();
  for (size_t i = 0; i < queries.size(); ++i) {
    if (auto st = conn.send(message('Q', queries[i] + '\0')); !st) return st;
    // Data rows are kept only for the last query; a failure stops the later queries and becomes
    // the result.
    if (result = untilReady(conn, i + 1 == queries.size() ? rows : nullptr); !result) break;
  }
  (void)conn.send(message('X', ""));
  return result;
}

}  // namespace

base::Status RunQueries(const std::string& socketPath, std::string_view user,
                        std::span<const std::string> queries) {
  // Connects to the database named like the user, and keeps no rows.
  return run(socketPath, user, user, queries, nullptr);
}

base::Result<Rows> QueryRows(const std::string& socketPath, std::string_view user,
                             std::string_view database, std::span<const std::string> queries) {
  Rows rows;
  // The rows come from the last query only, each as its column values in order.
  if (auto st = run(socketPath, user, database, queries, &rows); !st) return base::Fail(st.error());
  return rows;
}

}  // namespace kelvarion::engines::postgres
