/*
 * Chooses and carries out the move of a PostgreSQL cluster to a newer major version with the
 * engine's own programs, each run through process::RunCapture as a full path with an argument
 * list. ChooseRoute compares the major numbers from MajorOf and probes the offered folders with
 * ExecutableIn and ProgramVersion, settling on a folder switch, pg_upgrade or pg_dumpall. For
 * pg_upgrade, LinkProgramFolder assembles the program folders, CanClone picks between --clone and
 * --copy, and RunPgUpgrade runs the tool, with --check alone when CheckOnly is set. For the
 * logical route, DumpAll writes the old server's dump and Replay feeds it to the new server
 * through psql. InstalledExtensions and MissingExtensions report what the target lacks, and
 * UnknownSettings with CarrySettings moves postgresql.auto.conf without the settings the new
 * server does not know.
 */
#include "engines/postgres/upgrade.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <set>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "engines/env.h"
#include "engines/installations.h"
#include "engines/support.h"
#include "process/process.h"

namespace kelvarion::engines::postgres {

namespace fs = std::filesystem;

namespace {

// Puts the status's error message and the trimmed output of the run on separate lines, so every
// tool failure reported here carries the tool's own words.
std::string fail(const process::Output& out) {
  return fmt::format("{}\n{}", out.Status.error().message(), base::TrimSpace(out.Text));
}

// A libpq connection string for the server's socket and one database. The name is outside
// input: quoted as libpq reads values, so that it can never add a keyword of its own.
std::string connInfo(const ServerAt& server, std::string_view database) {
  const auto value = [](std::string_view v) { return BackslashQuoted(v, '\''); };
  // The port is an int, so it needs no quoting; only the socket folder and the database name come
  // from text.
  return fmt::format("host={} port={} user=postgres dbname={}", value(server.SocketDir),
                     server.Port, value(database));
}

// Runs one query through psql with -X (no psqlrc), -A (unaligned), -t (rows only), -0 (NUL between
// records) and -q, so the output is just the values, ready for nulSeparated.
process::Output psqlQuery(const std::string& psql, const ServerAt& server,
                          std::string_view database, const std::string& query) {
  return process::RunCapture(
      Command(DirOf(psql), psql,
              {"-X", "-A", "-t", "-0", "-q", "-c", query, "-d", connInfo(server, database)}));
}

// Splits psql's NUL-separated records, strips line feeds at both ends of each and drops empty
// items. For example, "a\0b\n" gives "a" (up to the NUL at 1) and then "b\n" trimmed to "b"; an
// empty text gives an empty list.
std::vector<std::string> nulSeparated(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    // psql ends the output with a line feed after the last record.
    while (!item.empty() && item.back() == '\n') item.pop_back();
    while (!item.empty() && item.front() == '\n') item.erase(item.begin());
    if (!item.empty()) out.push_back(std::move(item));
    at = end + 1;
  }
  return out;
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which it does not accept.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The setting a line of postgresql.auto.conf sets ("" for a comment or blank line).
std::string settingKey(std::string_view line) {
  const std::string trimmed = base::TrimSpace(std::string(line));
  if (trimmed.empty() || trimmed.front() == '#') return "";
  // The name ends at the first '=' or space, so "Work_Mem = '64MB'" and "work_mem='64MB'" both
  // give "work_mem" after lowering.
  size_t end = 0;
  while (end < trimmed.size() && trimmed[end] != '=' &&
         !std::isspace(static_cast<unsigned char>(trimmed[end])))
    ++end;
  return lower(trimmed.substr(0, end));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  // The <= keeps a last, empty item after a final line feed: "a\nb\n" gives "a", "b" and "". An
  // empty text gives one empty line.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

int MajorOf(std::string_view version) {
  const std::string shown = DisplayVersion(version);
  int major = 0;
  // Only a leading number followed by the end or by '.' counts: "14.15" gives 14, while "15beta"
  // stops at 'b' and gives 0, as does text that does not start with a digit.
  const auto [end, ec] = std::from_chars(shown.data(), shown.data() + shown.size(), major);
  if (ec != std::errc() || (end != shown.data() + shown.size() && *end != '.')) return 0;
  return major;
}

std::string UpgradeRoute::Describe() const {
  switch (Route) {
    case Kind::kSwitch:
      return "same major version: the instance switches to the new engine folder";
    case Kind::kPgUpgrade:
      return fmt::format(
          "pg_upgrade of PostgreSQL {} copies the data files into a new cluster, which then "
          "takes the old one's place",
          MajorOf(ToolVersion));
    case Kind::kLogical:
      return fmt::format(
          "pg_dumpall of PostgreSQL {} copies the data, statement by statement, into a new "
          "cluster, which then takes the old one's place",
          MajorOf(ToolVersion));
  }
  // Reached only by a Route outside the three kinds.
  return "";
}

std::string ExecutableIn(const std::string& dir, std::string_view tool) {
  if (dir.empty()) return "";
  const std::string path = PathIn(dir, tool);
  // stat follows symbolic links, so a link to an executable regular file counts as well; a folder
  // or a file this process may not execute gives "".
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
    return "";
  return path;
}

std::string ProgramVersion(const std::string& exe) {
  if (exe.empty()) return "";
  process::Output out = process::RunCapture(Command(DirOf(exe), exe, {"-V"}));
  if (!out.Status) return "";
  // For "pg_upgrade (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)" the whole rest after the marker,
  // distribution suffix included, is the version. A failed run or a missing marker gives "".
  const std::string marker = "(PostgreSQL) ";
  const size_t at = out.Text.find(marker);
  if (at == std::string::npos) return "";
  return base::TrimSpace(out.Text.substr(at + marker.size()));
}

base::Result<UpgradeRoute> ChooseRoute(const std::string& from, const std::string& to,
                                       const std::vector<ToolFolder>& folders) {
  const int fromMajor = MajorOf(from), toMajor = MajorOf(to);
  // MajorOf gives 0 for text it cannot read, so no route is guessed from an unreadable version.
  if (fromMajor == 0 || toMajor == 0)
    return base::Fail(fmt::format("cannot tell the major versions of {} and {}", from, to));
  // A default UpgradeRoute is kSwitch with no tool.
  if (fromMajor == toMajor) return UpgradeRoute{};
  // pg_upgrade of the target's major, the target's own build first. It runs only with the
  // very build it was made with (it compares the servers' version texts with its own), so one
  // that came to a build from elsewhere serves only that build's twin.
  std::string targetVersion;
  // The last folder whose Version equals `to` sets the text; when none does, it stays empty and
  // the pg_upgrade route is skipped below.
  for (const ToolFolder& f : folders) {
    if (f.Version == to) targetVersion = ProgramVersion(ExecutableIn(f.BinDir, "postgres"));
  }
  // It also reads the old cluster with that cluster's own pg_controldata and pg_resetwal.
  std::string oldTools;
  for (const ToolFolder& f : folders) {
    if (MajorOf(f.Version) != fromMajor || !ExecutableIn(f.BinDir, "pg_controldata").size() ||
        !ExecutableIn(f.BinDir, "pg_resetwal").size())
      continue;
    // The first folder of the old major that has both programs is taken, and it is replaced only
    // by the folder of the exact source version.
    if (oldTools.empty() || f.Version == from) oldTools = f.BinDir;
  }
  std::optional<UpgradeRoute> best;
  for (const ToolFolder& f : folders) {
    if (MajorOf(f.Version) != toMajor || oldTools.empty()) continue;
    const std::string tool = ExecutableIn(f.BinDir, "pg_upgrade");
    // The full -V texts must match, distribution suffix included, and without the old major's
    // tools no pg_upgrade qualifies.
    if (tool.empty() || targetVersion.empty() || ProgramVersion(tool) != targetVersion) continue;
    // The folder of the target version itself wins; otherwise the first matching folder is kept.
    if (!best || f.Version == to)
      best = UpgradeRoute{UpgradeRoute::Kind::kPgUpgrade, tool, f.BinDir, f.Version, oldTools};
  }
  if (best) return *best;
  // pg_dumpall reads servers of its own major and older ones; its output is for a server of
  // its major or a newer one.
  for (const ToolFolder& f : folders) {
    const int major = MajorOf(f.Version);
    // For example, from 13 to 16 with folders of 12, 14 and 16, the 12 is out of range, and the 16
    // is kept over the 14.
    if (major < fromMajor || major > toMajor) continue;
    const std::string tool = ExecutableIn(f.BinDir, "pg_dumpall");
    if (tool.empty()) continue;
    // `best` is empty on entry here, since a pg_upgrade route returned above. Among folders of
    // equal major the first is kept.
    if (!best || major > MajorOf(best->ToolVersion))
      best = UpgradeRoute{UpgradeRoute::Kind::kLogical, tool, f.BinDir, f.Version};
  }
  if (best) return *best;
  return base::Fail(fmt::format(
      "PostgreSQL {} cannot be upgraded to {} on this machine: that needs pg_upgrade of "
      "PostgreSQL {} or pg_dumpall of PostgreSQL {} to {}, and no engine build or installation "
      "here has either (a pg_upgrade serves only the build it was made with, and needs the old "
      "major's pg_controldata and pg_resetwal)",
      DisplayVersion(from), DisplayVersion(to), toMajor, fromMajor, toMajor));
}

const std::vector<std::string>& OldClusterPrograms() {
  // Built once on first use; the returned reference stays valid for the program's life.
  static const std::vector<std::string> names{"postgres", "pg_ctl", "pg_controldata",
                                              "pg_resetwal"};
  return names;
}

const std::vector<std::string>& NewClusterPrograms() {
  static const std::vector<std::string> names{
      "postgres", "pg_ctl",     "pg_controldata", "pg_resetwal", "initdb",
      "pg_dump",  "pg_dumpall", "pg_restore",     "psql",        "vacuumdb"};
  return names;
}

base::Status LinkProgramFolder(const std::string& dest, const std::string& own,
                               const std::string& fallback, const std::vector<std::string>& names) {
  // Links are created one by one, so a missing program stops the loop after the links already
  // made. create_symlink fails when the name already exists in `dest`.
  if (auto made = MkdirAll(dest, 0700); !made) return made;
  for (const std::string& name : names) {
    std::string target = ExecutableIn(own, name);
    if (target.empty()) target = ExecutableIn(fallback, name);
    if (target.empty())
      return base::Fail(fmt::format("{} is in neither {} nor {}", name, own, fallback));
    std::error_code ec;
    fs::create_symlink(target, PathIn(dest, name), ec);
    if (ec) return base::Fail(fmt::format("link {}: {}", name, ec.message()));
  }
  return base::Ok();
}

bool CanClone(const std::string& dir) {
  // The probe files use fixed names in `dir`; opening with O_TRUNC reuses any left there earlier.
  const std::string a = PathIn(dir, ".clone-probe-a"), b = PathIn(dir, ".clone-probe-b");
  bool ok = false;
  {
    base::Fd src(::open(a.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::Fd dst(::open(b.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string block(4096, 'k');
    if (src.get() >= 0 && dst.get() >= 0 &&
        ::write(src.get(), block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
      // FICLONE succeeds only when the filesystem can share the source's extents with the target;
      // the 4096-byte write gives the source a block to share.
      ok = ::ioctl(dst.get(), FICLONE, src.get()) == 0;
    }
  }
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  return ok;
}

base::Status RunPgUpgrade(const PgUpgradeRun& run) {
  std::vector<std::string> args{"-b", run.OldBin,
                                "-B", run.NewBin,
                                "-d", run.OldData,
                                "-D", run.NewData,
                                "-U", "postgres",
                                "-p", std::to_string(run.OldPort),
                                "-P", std::to_string(run.NewPort),
                                "-s", run.SocketDir};
  // --check wins over Clone; only one of the three mode options is passed.
  args.push_back(run.CheckOnly ? "--check" : (run.Clone ? "--clone" : "--copy"));
  process::Command cmd = Command(DirOf(run.Tool), run.Tool, std::move(args));
  // pg_upgrade writes its scripts and logs into its working folder, so it runs in WorkDir.
  cmd.Dir = run.WorkDir;
  process::Output out = process::RunCapture(cmd);
  if (!out.Status)
    return base::Fail(fmt::format("pg_upgrade{}: {}", run.CheckOnly ? " --check" : "", fail(out)));
  return base::Ok();
}

base::Result<std::vector<std::string>> InstalledExtensions(const std::string& psql,
                                                           const ServerAt& server) {
  process::Output dbs =
      psqlQuery(psql, server, "postgres", "SELECT datname FROM pg_database WHERE datallowconn");
  if (!dbs.Status) return base::Fail("list databases: " + fail(dbs));
  std::set<std::string> names;
  for (const std::string& db : nulSeparated(dbs.Text)) {
    process::Output ext = psqlQuery(psql, server, db, "SELECT extname FROM pg_extension");
    if (!ext.Status) return base::Fail(fmt::format("list extensions of {}: {}", db, fail(ext)));
    // The set keeps each name once, in sorted order, however many databases have it; the first
    // failing database stops the whole listing.
    for (std::string& name : nulSeparated(ext.Text)) names.insert(std::move(name));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::vector<std::string> MissingExtensions(const std::string& binDir,
                                           const std::vector<std::string>& extensions) {
  // Builds keep share/postgresql beside bin; Debian's installation /usr/share/postgresql/<N>
  // for /usr/lib/postgresql/<N>/bin.
  const std::string base = BaseDirOf(binDir);
  std::vector<std::string> candidates{PathIn(base, "share/postgresql/extension"),
                                      PathIn(base, "share/extension")};
  // With a base of "/usr/lib/postgresql/15" the third candidate is
  // "/usr/share/postgresql/15/extension"; the first candidate that is a directory is the one read.
  if (DirOf(base) == "/usr/lib/postgresql")
    candidates.push_back(PathIn("/usr/share/postgresql", fs::path(base).filename().string()) +
                         "/extension");
  std::string folder;
  for (const std::string& c : candidates) {
    std::error_code ec;
    if (fs::is_directory(c, ec)) {
      folder = c;
      break;
    }
  }
  std::vector<std::string> missing;
  if (folder.empty()) return missing;  // not knowable: the tool's own run will tell
  for (const std::string& name : extensions) {
    // A name is a plain file name here, or it is not an extension the target can have.
    if (name.find('/') != std::string::npos || IsMissing(PathIn(folder, name + ".control")))
      missing.push_back(name);
  }
  return missing;
}

base::Status DumpAll(const std::string& pgDumpAll, const ServerAt& server,
                     const std::string& dump) {
  process::Output out = process::RunCapture(
      Command(DirOf(pgDumpAll), pgDumpAll,
              {"--no-password", "-f", dump, "-d", connInfo(server, "postgres")}));
  if (!out.Status) return base::Fail("pg_dumpall: " + fail(out));
  ::chmod(dump.c_str(), 0600);
  return base::Ok();
}

base::Status Replay(const std::string& psql, const ServerAt& server, const std::string& dump) {
  // pg_dumpall makes every role, the one it connected as too, which the new cluster has
  // already: that one statement would stop the replay, so it goes.
  auto text = base::ReadFile(dump);
  if (!text) return base::Fail(base::Wrap(text.error(), "read the dump"));
  constexpr std::string_view kOwnRole = "\nCREATE ROLE postgres;\n";
  // Only the first occurrence is taken out. The leading line feed of the pattern ensures it
  // matches a whole line, and erasing from at + 1 keeps that line feed, so the lines around it
  // stay apart.
  if (const size_t at = text->find(kOwnRole); at != std::string::npos) {
    text->erase(at + 1, kOwnRole.size() - 1);
    // The dump file is rewritten in place before psql reads it.
    if (auto st = WriteTextFile(dump, *text); !st) return st;
  }
  process::Output out = process::RunCapture(Command(
      DirOf(psql), psql,
      {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-f", dump, "-d", connInfo(server, "postgres")}));
  if (!out.Status) return base::Fail("psql (replaying the dump): " + fail(out));
  return base::Ok();
}

base::Result<std::vector<std::string>> UnknownSettings(const std::string& serverExe,
                                                       const std::string& oldData) {
  auto text = base::ReadFile(PathIn(oldData, "postgresql.auto.conf"));
  // No readable postgresql.auto.conf means nothing was set with ALTER SYSTEM, so nothing is
  // unknown.
  if (!text) return std::vector<std::string>{};
  process::Output described =
      process::RunCapture(Command(DirOf(serverExe), serverExe, {"--describe-config"}));
  if (!described.Status) return base::Fail("postgres --describe-config: " + fail(described));
  std::set<std::string> known;
  for (const std::string& line : lines(described.Text))
    known.insert(lower(line.substr(0, line.find('\t'))));
  std::vector<std::string> unknown;
  for (const std::string& line : lines(*text)) {
    const std::string key = settingKey(line);
    // A name with a dot is an extension's or the user's own: every version takes it.
    if (key.empty() || key.find('.') != std::string::npos || known.contains(key)) continue;
    // A key set twice in the file is listed twice.
    unknown.push_back(key);
  }
  return unknown;
}

base::Status CarrySettings(const std::string& oldData, const std::string& newData,
                           const std::vector<std::string>& leaveOut) {
  auto text = base::ReadFile(PathIn(oldData, "postgresql.auto.conf"));
  if (!text) return base::Ok();  // nothing was ever set
  std::string out;
  for (const std::string& line : lines(*text)) {
    const std::string key = settingKey(line);
    // Keys are lowered by settingKey, so a leaveOut name matches only when written in lower case,
    // as UnknownSettings returns them. Comments and blank lines always pass.
    if (!key.empty() && std::find(leaveOut.begin(), leaveOut.end(), key) != leaveOut.end())
      continue;
    // Every line gets its line feed back; the empty last item from lines() adds one more, which
    // the loop below trims, so "a\nb\n" is written back as "a\nb\n".
    out += line + "\n";
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return WriteTextFile(PathIn(newData, "postgresql.auto.conf"), out);
}

}  // namespace kelvarion::engines::postgres
