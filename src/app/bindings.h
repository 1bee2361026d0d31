// The table of methods the page may call: name → handler over a JSON array of arguments.
// Both transports (the window's message handler and the HTTP bridge) use this one table.
//
// Arguments are checked before anything runs: a wrong count or type is a refusal that
// names the method and the argument, never a crash and never a call. Results are JSON:
// records with their keys, an empty instance list as null, nothing as null.
// Safe to call from any thread; each call runs on its caller's thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "domain/domain.h"

namespace kelvarion::app {

struct CallResult {
  enum class Kind {
    kOk,             // `value` holds the result
    kError,          // the method failed; `message` is its error text
    kUnknownMethod,  // no such method
    kBadArguments,   // `message` says which argument is wrong
  };
  Kind kind = Kind::kOk;
  domain::Json value;
  std::string message;
};

class Bindings {
 public:
  explicit Bindings(std::shared_ptr<App> app);

  [[nodiscard]] CallResult Call(const std::string& method, const domain::Json& args) const;
  [[nodiscard]] bool Has(const std::string& method) const { return table_.contains(method); }
  [[nodiscard]] std::vector<std::string> Methods() const;

  enum class Arg { kString, kInt, kBool, kCreateRequest, kObject };
  struct Entry {
    std::vector<Arg> args;
    std::function<CallResult(const domain::Json& args)> handler;
  };

 private:
  void add(const std::string& name, Entry entry);

  std::shared_ptr<App> app_;
  std::map<std::string, Entry> table_;
};

// Decodes the creation request object; keys missing take their zero values.
[[nodiscard]] base::Result<manager::CreateInstanceRequest> DecodeCreateRequest(
    const domain::Json& j);

}  // namespace kelvarion::app
