/*
 * Builds the environment blocks that are printed for a project's instances, and renders them as
 * text. ProjectEnv picks a primary instance and collects the plain variables from InstanceEnv in
 * primary-first order, keeping the first source of each name. It then gives every instance its
 * prefixed variables under EnvPrefix of its name, adding "_2", "_3"… until no name meets an
 * earlier prefix or another instance's plain variable. FormatBlocks turns the blocks into one text
 * through FormatEnv.
 */
#include "cli/project_env.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/quote.h"
#include "base/strings.h"
#include "domain/catalogue.h"

namespace kelvarion::cli {

namespace {

// URL, HOST and PORT come always, USER and DATABASE only for SQL engines, and PASSWORD only when
// it is non-empty; prefix "SHOP_DB" gives "SHOP_DB_URL"….
EnvVars prefixed(const std::string& prefix, const EnvSource& s) {
  EnvVars v;
  auto add = [&](const char* suffix, const std::string& value) {
    v.emplace_back(prefix + "_" + suffix, value);
  };
  add("URL", s.cd.URI);
  add("HOST", s.cd.Host);
  add("PORT", std::to_string(s.cd.Port));
  if (domain::IsSQL(s.engine)) {
    add("USER", s.cd.User);
    add("DATABASE", s.cd.Database);
  }
  if (!s.cd.Password.empty()) add("PASSWORD", s.cd.Password);
  return v;
}

// A name inside a "# …" line of shell code: a line feed would end the comment there.
std::string commentText(const std::string& text) {
  return base::HasControlCharacter(text) ? base::Quote(text) : text;
}

}  // namespace

std::string EnvPrefix(const std::string& name) {
  std::string out;
  bool gap = false;
  for (const char raw : name) {
    // Only ASCII letters are upper-cased; any other byte, non-ASCII included, is a separator. For
    // "9 lives" this gives "9_LIVES" here, and then "_9_LIVES" below.
    const char c = (raw >= 'a' && raw <= 'z') ? char(raw - 'a' + 'A') : raw;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      // A separator run adds "_" only before a kept character that follows kept text, so leading
      // and trailing runs vanish: "--a--" gives "A".
      if (gap && !out.empty()) out += '_';
      out += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  if (out.empty()) return "INSTANCE";
  if (out.front() >= '0' && out.front() <= '9') out.insert(0, "_");
  return out;
}

std::vector<EnvBlock> ProjectEnv(const std::vector<EnvSource>& instances) {
  // The plain variables: the primary first, then the file's order; each name once.
  std::vector<size_t> order;
  // instances.size() stands for "none found"; each loop stops at its first hit.
  size_t primary = instances.size();
  for (size_t i = 0; i < instances.size() && primary == instances.size(); ++i) {
    if (instances[i].primary) primary = i;
  }
  for (size_t i = 0; i < instances.size() && primary == instances.size(); ++i) {
    if (domain::IsSQL(instances[i].engine)) primary = i;
  }
  if (primary < instances.size()) order.push_back(primary);
  for (size_t i = 0; i < instances.size(); ++i) {
    if (i != primary) order.push_back(i);
  }
  std::map<std::string, size_t> plainFrom;  // variable → the instance that gives it
  std::vector<EnvVars> plain(instances.size());
  // emplace succeeds only for the first instance in `order` that gives a name, so the primary's
  // value wins.
  for (const size_t i : order) {
    for (auto& [name, value] : InstanceEnv(instances[i].engine, instances[i].cd)) {
      if (plainFrom.emplace(name, i).second) plain[i].emplace_back(name, value);
    }
  }

  std::vector<EnvBlock> blocks;
  std::set<std::string> taken;  // prefixed variables given so far
  for (size_t i = 0; i < instances.size(); ++i) {
    const std::string base = EnvPrefix(instances[i].name);
    EnvVars vars;
    // A name clashes if an earlier instance's prefix took it, or if another instance gives it as a
    // plain variable. For an instance named "database", DATABASE_URL held by a different instance
    // moves it to DATABASE_2.
    for (int n = 1;; ++n) {
      vars = prefixed(n == 1 ? base : fmt::format("{}_{}", base, n), instances[i]);
      bool clash = false;
      for (const auto& [name, value] : vars) {
        const auto from = plainFrom.find(name);
        clash = clash || taken.contains(name) || (from != plainFrom.end() && from->second != i);
      }
      if (!clash) break;
    }
    // These names are reserved before the next instance picks its prefix.
    for (const auto& [name, value] : vars) taken.insert(name);
    blocks.push_back({instances[i].name, std::move(vars)});
  }
  for (const size_t i : order) {
    // An instance whose plain names all went to earlier instances gets no block.
    if (!plain[i].empty()) blocks.push_back({instances[i].name + ", unprefixed", plain[i]});
  }
  return blocks;
}

base::Result<std::string> FormatBlocks(const std::vector<EnvBlock>& blocks,
                                       const std::string& format) {
  // json gets one merged list with no comment lines.
  if (format == "json") {
    EnvVars all;
    for (const EnvBlock& b : blocks) all.insert(all.end(), b.vars.begin(), b.vars.end());
    return FormatEnv(all, format);
  }
  std::string out;
  for (const EnvBlock& b : blocks) {
    auto text = FormatEnv(b.vars, format);
    if (!text) return base::Fail(text.error());
    // A FormatEnv failure on any block ends the whole call with that error.
    out += "# " + commentText(b.comment) + "\n" + *text;
  }
  return out;
}

}  // namespace kelvarion::cli
