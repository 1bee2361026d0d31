/*
 * Parses and rewrites engine configuration texts in three syntaxes, formats checked settings as
 * quoted lines, creates the user's file once and appends notes to an instance's log. Text is split
 * by lines() and passed to lineSettings, which gives each line its setting or nothing, index for
 * index. ParseSettings keeps only the settings. WithSetting uses the same indexes to drop or
 * replace whole lines. Every key comparison goes through NormalKey, so spellings the engine treats
 * alike also match here.
 */
#include "engines/user_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time.h"
#include "engines/postgres/postgres.h"
#include "engines/support.h"

namespace kelvarion::engines {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Carriage returns are stripped as well, so a file with CRLF line ends parses like one with LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The lines of `text`, without their line feeds.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // A final line feed yields no empty last line: "a\n\nb\n" gives {"a", "", "b"}, and "" gives no
  // lines.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A quoted text starting at s[0] (the quote): its content, and how much of `s` it took.
// Backslash escapes; for PostgreSQL also a doubled quote.
std::string unquote(std::string_view s, size_t& used, bool doubledQuote) {
  // An unclosed quote takes the rest of `s`. A backslash as the last character is kept as it is.
  // Example with doubledQuote: 'it''s' gives it's with used 7.
  const char q = s[0];
  std::string out;
  size_t i = 1;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char e = s[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    } else if (s[i] == q) {
      if (doubledQuote && i + 1 < s.size() && s[i + 1] == q) {
        out += q;
        ++i;
      } else {
        ++i;
        break;
      }
    } else {
      out += s[i];
    }
  }
  used = i;
  return out;
}

// The words of a Redis line (its name first).
std::vector<std::string> redisWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  // Text right after a closing quote starts a new word, so "a"b gives the two words a and b.
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    if (line[i] == '"' || line[i] == '\'') {
      size_t used = 0;
      words.push_back(unquote(line.substr(i), used, false));
      i += used;
    } else {
      const size_t start = i;
      while (i < line.size() && !isBlank(line[i])) ++i;
      words.emplace_back(line.substr(start, i - start));
    }
  }
  return words;
}

// `name [=] value [# comment]` of PostgreSQL and the option files.
std::optional<Setting> keyValueLine(std::string_view line, ConfigSyntax syntax) {
  size_t i = 0;
  while (i < line.size() && !isBlank(line[i]) && line[i] != '=') ++i;
  Setting s{std::string(line.substr(0, i)), ""};
  if (s.Key.empty()) return std::nullopt;
  std::string_view rest = trim(line.substr(i));
  if (!rest.empty() && rest.front() == '=') rest = trim(rest.substr(1));
  if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
    size_t used = 0;
    s.Value = unquote(rest, used, syntax == ConfigSyntax::kPostgres);
  } else {
    // Only unquoted values lose a '#' comment: "x = 1 # one" gives "1". After a quoted value,
    // whatever follows the closing quote is ignored.
    const size_t hash = rest.find('#');
    s.Value = std::string(trim(rest.substr(0, hash)));
  }
  return s;
}

// Whether an option-file group is one a server reads.
bool serverGroup(std::string_view group) {
  const std::string g = base::ToLower(trim(group));
  for (std::string_view name : {"mysqld", "server", "mariadbd", "mariadb"}) {
    // A versioned form needs '-' right after the name, so "mysqld-8.0" counts and "mysqldump" does
    // not.
    if (g == name || (g.starts_with(name) && g.size() > name.size() && g[name.size()] == '-'))
      return true;
  }
  return false;
}

// Each line's setting (nullopt for comments, groups and lines of other groups).
std::vector<std::optional<Setting>> lineSettings(const std::vector<std::string_view>& ls,
                                                 ConfigSyntax syntax) {
  std::vector<std::optional<Setting>> out;
  bool inServerGroup = false;
  for (std::string_view raw : ls) {
    const std::string_view line = trim(raw);
    std::optional<Setting> s;
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '!') {
      // nothing
    } else if (syntax == ConfigSyntax::kOptionFile && line.front() == '[') {
      // When ']' is missing, the rest of the line is taken as the group name. Before the first
      // group inServerGroup is false, so option-file settings above any group are not read.
      inServerGroup = serverGroup(line.substr(1, line.find(']') - 1));
    } else if (syntax == ConfigSyntax::kRedis) {
      auto words = redisWords(line);
      if (!words.empty()) {
        Setting r{words.front(), ""};
        words.erase(words.begin());
        r.Value = base::Join(words, " ");
        s = std::move(r);
      }
    } else if (syntax == ConfigSyntax::kPostgres || inServerGroup) {
      s = keyValueLine(line, syntax);
    }
    // An entry is pushed even when it is nullopt, so out[i] always describes ls[i]. WithSetting
    // depends on this.
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::vector<Setting> ParseSettings(std::string_view text, ConfigSyntax syntax) {
  std::vector<Setting> out;
  for (auto& s : lineSettings(lines(text), syntax)) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

std::string NormalKey(std::string_view key, ConfigSyntax syntax) {
  // Example for option files: "Loose-Max-Connections" becomes "max_connections".
  std::string k = base::ToLower(key);
  if (syntax == ConfigSyntax::kOptionFile) {
    std::replace(k.begin(), k.end(), '-', '_');
    if (k.starts_with("loose_")) k.erase(0, 6);
  }
  return k;
}

std::vector<std::string> ManagedKeysSet(const std::vector<Setting>& settings,
                                        const std::vector<std::string>& managed,
                                        ConfigSyntax syntax) {
  std::vector<std::string> out;
  for (const Setting& s : settings) {
    const std::string k = NormalKey(s.Key, syntax);
    // `managed` must already be in normal form. A key set on several lines is listed once, at its
    // first line.
    if (std::find(managed.begin(), managed.end(), k) != managed.end() &&
        std::find(out.begin(), out.end(), k) == out.end()) {
      out.push_back(k);
    }
  }
  return out;
}

base::Status CheckSetting(std::string_view key, std::string_view value) {
  const bool keyOk =
      !key.empty() && key.size() <= 128 && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
      });
  if (!keyOk) return base::Fail("invalid setting name " + base::Quote(key));
  if (base::HasControlCharacter(value))
    return base::Fail(base::Errorf("the value of {} holds a control character", key));
  return base::Ok();
}

std::string FormatSetting(std::string_view key, std::string_view value, ConfigSyntax syntax) {
  switch (syntax) {
    case ConfigSyntax::kPostgres:
      return fmt::format("{} = {}", key, postgres::QuoteConfigString(value));
    case ConfigSyntax::kOptionFile:
      return fmt::format("{} = {}", key, DoubleQuoted(value));
    case ConfigSyntax::kRedis: {
      // Each word quoted on its own: Redis takes "save 300 1" as three words.
      std::string line(key);
      size_t words = 0;
      // Example: value "save 300 1" with key "save" gives save "300" "1".
      for (size_t i = 0; i < value.size();) {
        while (i < value.size() && isBlank(value[i])) ++i;
        const size_t start = i;
        while (i < value.size() && !isBlank(value[i])) ++i;
        if (i == start) break;
        line += " " + DoubleQuoted(value.substr(start, i - start));
        ++words;
      }
      // A value that is empty or only blanks still gets a line, with the value "".
      return words == 0 ? line + " \"\"" : line;
    }
  }
  return "";
}

std::string WithSetting(std::string_view text, std::string_view key,
                        const std::optional<std::string>& value, ConfigSyntax syntax) {
  const std::vector<std::string_view> ls = lines(text);
  const std::vector<std::optional<Setting>> settings = lineSettings(ls, syntax);
  const std::string want = NormalKey(key, syntax);
  // The index of the key's last line. That line is rewritten in place and every earlier line of
  // the key is dropped.
  std::optional<size_t> last;
  for (size_t i = 0; i < settings.size(); ++i) {
    if (settings[i] && NormalKey(settings[i]->Key, syntax) == want) last = i;
  }
  // Where a new line goes in an option file: at the end when the last group is a server's,
  // else in a [mysqld] group of its own at the end.
  bool endsInServerGroup = syntax != ConfigSyntax::kOptionFile;
  for (std::string_view l : ls) {
    const std::string_view t = trim(l);
    if (!t.empty() && t.front() == '[')
      endsInServerGroup = serverGroup(t.substr(1, t.find(']') - 1));
  }
  std::string out;
  for (size_t i = 0; i < ls.size(); ++i) {
    // Lines match through NormalKey, so setting "max-connections" also replaces a
    // "loose_max_connections" line. The new line uses `key` as the caller gave it.
    if (settings[i] && NormalKey(settings[i]->Key, syntax) == want) {
      if (value && last == i) out += FormatSetting(key, *value, syntax) + "\n";
      continue;
    }
    // Each kept line is given a line feed back, so the result always ends with one.
    out += std::string(ls[i]) + "\n";
  }
  // The key is appended only when no line set it. A nullopt value appends nothing, so the call
  // just removes the key.
  if (value && !last) {
    if (!endsInServerGroup) out += "\n[mysqld]\n";
    out += FormatSetting(key, *value, syntax) + "\n";
  }
  return out;
}

base::Status CreateUserFile(const std::string& path, std::string_view text) {
  // O_EXCL makes creation and the existence check one step. The file is made with mode 0600.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) return base::Ok();
    return base::Fail(fmt::format("create {}: {}", path, base::ErrnoText(errno)));
  }
  // Made whole beside its place and then moved there would need a second name; a file
  // cut short here is the user's to fix, as any file they edit.
  if (auto st = base::WriteAll(fd.get(), text); !st)
    return base::Fail(base::Wrap(st.error(), "create " + path));
  return base::Ok();
}

void ReportManagedKeys(const domain::Instance& in, std::string_view file,
                       const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  // Example: "postgresql.conf sets port, listen_addresses, which Kelvarion manages: its own value
  // is used".
  NoteInInstanceLog(in, fmt::format("{} sets {}, which Kelvarion manages: its own value is used",
                                    file, base::Join(keys, ", ")));
}

void NoteInInstanceLog(const domain::Instance& in, std::string_view text) {
  const std::string line =
      fmt::format("{} Kelvarion: {}\n", base::FormatRFC3339Seconds(base::Time::Now()), text);
  // The log is opened on each call with O_APPEND, so each note goes to the file's current end as a
  // single write. A failure to open or to write is dropped without any report.
  const base::Fd f(::open(PathIn(in.LogDir, "kelvarion.log").c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (f.valid()) (void)!::write(f.get(), line.data(), line.size());
}

}  // namespace kelvarion::engines
