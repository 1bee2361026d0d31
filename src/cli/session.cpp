/*
 * Turns the transport's method calls into results whose failures are errors, and finds instances
 * for the commands. Resolve gets the list through List, which goes through Call, and tries three
 * matches in order: exact name, name ignoring case, then id prefix. A failed match is a not-found
 * error, which Report turns into exit status 3. ResolveAll resolves each reference in turn and
 * stops at the first that fails.
 */
#include "cli/session.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/quote.h"
#include "base/strings.h"
#include "domain/catalogue.h"

namespace kelvarion::cli {

using domain::Json;

base::Result<Json> Session::Call(const std::string& method, Json args) {
  app::CallResult r = t_.Call(method, args);
  // Any kind other than kOk becomes a failure that carries only the call's message.
  if (r.kind != app::CallResult::Kind::kOk) return base::Fail(r.message);
  return std::move(r.value);
}

base::Result<std::vector<Json>> Session::List() {
  auto r = Call("ListInstances");
  if (!r) return base::Fail(r.error());
  std::vector<Json> out;
  // A result that is not an array gives an empty list rather than an error.
  if (r->is_array()) out.assign(r->begin(), r->end());
  return out;
}

base::Result<Json> Session::Resolve(const std::string& ref) {
  auto list = List();
  if (!list) return base::Fail(list.error());
  for (const Json& in : *list) {
    // The first exact match wins at once, even when other names differ from it only in case.
    if (in["name"] == ref) return in;
  }
  std::vector<const Json*> matches;
  for (const Json& in : *list) {
    if (base::ToLower(in["name"].get<std::string>()) == base::ToLower(ref)) matches.push_back(&in);
  }
  // Id prefixes are tried only when no name matches ignoring case. The ref is lowered first, so
  // "AB" matches an id starting "ab"; an empty ref never matches an id.
  if (matches.empty() && !ref.empty()) {
    for (const Json& in : *list) {
      if (in["id"].get<std::string>().starts_with(base::ToLower(ref))) matches.push_back(&in);
    }
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) {
    std::string hint;
    // An engine's name where an instance's was meant: with one instance of it, that one.
    std::vector<const Json*> ofEngine;
    for (const Json& in : *list) {
      const std::string engine = in["engine"];
      const domain::EngineFacts* facts = domain::FindEngine(engine);
      const std::string lower = base::ToLower(ref);
      if (lower == engine || (facts != nullptr && lower == base::ToLower(facts->NameStem)))
        ofEngine.push_back(&in);
    }
    // The hint appears only when exactly one instance's engine matches the ref; with two instances
    // of that engine, no name is suggested.
    if (ofEngine.size() == 1)
      hint = fmt::format("; did you mean {}?",
                         base::Quote(ofEngine.front()->at("name").get<std::string>()));
    return base::Fail(
        base::Error::NotFound(fmt::format("no instance named {}{}", base::Quote(ref), hint)));
  }
  std::vector<std::string> names;
  for (const Json* in : matches) names.push_back(in->at("name").get<std::string>());
  return base::Fail(base::Error::NotFound(
      fmt::format("\"{}\" matches several instances ({}); give more of the name or id", ref,
                  base::Join(names, ", "))));
}

base::Result<std::vector<Json>> Session::ResolveAll(const std::vector<std::string>& refs) {
  std::vector<Json> out;
  for (const std::string& ref : refs) {
    auto in = Resolve(ref);
    if (!in) return base::Fail(in.error());
    out.push_back(std::move(*in));
  }
  return out;
}

int Report(const base::Error& e) {
  std::fprintf(stderr, "Error: %s\n", e.message().c_str());
  return e.IsNotFound() ? kExitNoInstance : kExitFailed;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  return kExitUsage;
}

}  // namespace kelvarion::cli
