/*
 * Reads and checks a project file. ReadProject opens it without blocking, refuses anything but a
 * regular file within kMaxProjectBytes, reads it whole and hands the text to ParseProject.
 * ParseProject takes a bare array, or an object whose only key is "instances", and checks each
 * entry with parseEntry. Across entries it then requires unique names regardless of case, unique
 * given ports and at most one primary. Errors are prefixed with the file and, for an entry, with
 * the location from where.
 */
#include "cli/project.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "domain/catalogue.h"
#include "domain/domain.h"
#include "manager/manager.h"

namespace kelvarion::cli {

using domain::Json;

namespace {

// Entries are numbered from one. The name is added only when the entry is an object with a string
// name, so even a malformed entry is located, e.g. `entry 2 ("cache")`.
std::string where(const std::string& file, size_t i, const Json& e) {
  const auto name = e.is_object() ? e.find("name") : e.end();
  if (e.is_object() && name != e.end() && name->is_string())
    return fmt::format("{}: entry {} ({})", file, i + 1, base::Quote(name->get<std::string>()));
  return fmt::format("{}: entry {}", file, i + 1);
}

base::Result<ProjectEntry> parseEntry(const Json& e) {
  if (!e.is_object())
    return base::Fail("must be an object with \"name\", \"engine\" and \"version\"");
  // Unknown keys are reported before any value is looked at.
  for (const auto& [key, value] : e.items()) {
    if (key != "name" && key != "engine" && key != "version" && key != "port" && key != "from" &&
        key != "primary" && key != "settings") {
      return base::Fail(fmt::format(
          "unknown key \"{}\" (known: name, engine, version, port, from, primary, settings)", key));
    }
  }
  ProjectEntry out;
  const std::pair<const char*, std::string*> texts[] = {
      {"name", &out.name}, {"engine", &out.engine}, {"version", &out.version}};
  for (const auto& [key, field] : texts) {
    const auto it = e.find(key);
    if (it == e.end()) return base::Fail(fmt::format("\"{}\" is missing", key));
    // A text of only spaces counts as missing. The stored value is trimmed, so " db " becomes
    // "db".
    if (!it->is_string() || base::TrimSpace(it->get<std::string>()).empty()) {
      return base::Fail(fmt::format("\"{}\" must be a non-empty text", key));
    }
    *field = base::TrimSpace(it->get<std::string>());
  }
  if (base::HasControlCharacter(out.name))
    return base::Fail("\"name\" must not hold control characters");
  if (const auto it = e.find("port"); it != e.end()) {
    // The range is checked on the 64-bit value before narrowing to int, so a huge number cannot
    // wrap into a valid port.
    if (!it->is_number_integer() || !domain::ValidPort(it->get<int64_t>())) {
      return base::Fail("\"port\" must be a whole number from 1024 to 65535");
    }
    out.port = it->get<int>();
  }
  if (const auto it = e.find("from"); it != e.end()) {
    if (!it->is_string() || it->get<std::string>().empty())
      return base::Fail("\"from\" must be the path of a snapshot archive");
    out.from = it->get<std::string>();
  }
  if (const auto it = e.find("primary"); it != e.end()) {
    if (!it->is_boolean()) return base::Fail("\"primary\" must be true or false");
    out.primary = it->get<bool>();
    // This relies on "engine" having been read in the loop above.
    if (out.primary && !domain::IsSQL(out.engine)) {
      return base::Fail(fmt::format(
          "\"primary\" marks the SQL instance whose DATABASE_URL is exported; a {} instance "
          "has none",
          out.engine));
    }
  }
  if (const auto it = e.find("settings"); it != e.end()) {
    // Settings are checked for this entry's engine, which is why the engine is read first.
    if (auto st = manager::CheckSettingsFor(out.engine, *it); !st)
      return base::Fail("\"settings\": " + st.error().message());
    out.settings = *it;
  }
  return out;
}

}  // namespace

base::Result<std::vector<ProjectEntry>> ParseProject(const std::string& file,
                                                     const std::string& text) {
  auto parsed = base::ParseJson<Json>(text);
  if (!parsed) return base::Fail(fmt::format("{}: {}", file, parsed.error().message()));
  const Json& doc = *parsed;
  Json list;
  if (doc.is_array()) {
    list = doc;
  } else if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (key != "instances")
        return base::Fail(fmt::format("{}: unknown key \"{}\" (known: instances)", file, key));
    }
    // An object without "instances", or a document that is neither array nor object, leaves a null
    // list that fails the next check.
    list = doc.value("instances", Json());
  }
  if (!list.is_array() || list.empty())
    return base::Fail(fmt::format("{}: \"instances\" must be a non-empty list", file));

  std::vector<ProjectEntry> out;
  std::set<std::string> names;
  std::set<int> ports;
  bool primary = false;
  for (size_t i = 0; i < list.size(); ++i) {
    auto e = parseEntry(list[i]);
    if (!e) return base::Fail(fmt::format("{}: {}", where(file, i, list[i]), e.error().message()));
    // Lowercased, so "DB" and "db" collide.
    if (!names.insert(base::ToLower(e->name)).second) {
      return base::Fail(fmt::format("{}: the name is used twice", where(file, i, list[i])));
    }
    // Port 0 means none given, so entries without a port never collide with each other.
    if (e->port != 0 && !ports.insert(e->port).second) {
      return base::Fail(fmt::format("{}: port {} is used twice", where(file, i, list[i]), e->port));
    }
    // exchange returns the earlier flag, so only a second primary entry finds it already true.
    if (e->primary && std::exchange(primary, true)) {
      return base::Fail(
          fmt::format("{}: \"primary\" is set on more than one entry", where(file, i, list[i])));
    }
    out.push_back(std::move(*e));
  }
  return out;
}

base::Result<std::vector<ProjectEntry>> ReadProject(const std::string& file) {
  // Opened without waiting: a pipe would otherwise block here until a writer came.
  const base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid())
    return base::Fail(fmt::format("{}: cannot be read: {}", file, base::ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return base::Fail(fmt::format("{}: cannot be read: {}", file, base::ErrnoText(errno)));
  // A folder gets its own message, since giving a project's folder instead of its file is a likely
  // slip.
  if (S_ISDIR(st.st_mode))
    return base::Fail(fmt::format("{}: is a folder, not a project file", file));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(
        fmt::format("{}: is not a regular file; a project file is a JSON file on disk", file));
  }
  // Built once for both size checks. 1 << 20 bytes is shown as 1024 KiB.
  const std::string tooLarge = fmt::format(
      "{}: is larger than {} KiB, too large for a project file", file, kMaxProjectBytes / 1024);
  if (size_t(st.st_size) > kMaxProjectBytes) return base::Fail(tooLarge);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried instead of failing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return base::Fail(fmt::format("{}: cannot be read: {}", file, base::ErrnoText(errno)));
    if (n == 0) break;
    text.append(buf, size_t(n));
    // The file can grow between fstat and the reads, so the bound is also held on the bytes
    // actually read.
    if (text.size() > kMaxProjectBytes) return base::Fail(tooLarge);  // grew while read
  }
  return ParseProject(file, text);
}

}  // namespace kelvarion::cli
