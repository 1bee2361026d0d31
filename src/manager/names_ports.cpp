/*
 * Chooses names and ports for new or edited instances by checking them against every instance in
 * the store, comparing names case-insensitively after trimming spaces. Ports are checked in a
 * fixed order: the valid range, then ports booked by stored instances, then whether the system
 * reports the port available.
 */
#include <algorithm>
#include <set>

#include "base/quote.h"
#include "base/strings.h"
#include "base/time.h"
#include "domain/catalogue.h"
#include "manager/manager.h"
#include "ports/ports.h"

namespace kelvarion::manager {

using base::Fail;

namespace {

// An engine missing from the catalogue keeps its type string as its name, so "cockroach" stays
// lowercase.
std::string displayName(const domain::EngineType& engine) {
  const domain::EngineFacts* facts = domain::FindEngine(engine);
  return facts == nullptr ? engine : std::string(facts->NameStem);
}

}  // namespace

std::string Manager::SuggestName(const domain::EngineType& engine, const std::string& version) {
  std::string name = displayName(engine);
  // An empty version or "latest" adds nothing, so redis gives "Redis".
  if (!version.empty() && version != "latest") name += " " + engines::DisplayVersion(version);
  return disambiguateName(name);
}

// When the store cannot be read or holds no instances, the trimmed name is returned unchecked.
std::string Manager::disambiguateName(const std::string& wanted) {
  std::string name = base::TrimSpace(wanted);
  if (name.empty()) name = "Instance";
  auto list = store_->ListInstances();
  if (!list || list->empty()) return name;

  std::set<std::string> taken;
  for (const domain::Instance& in : *list) taken.insert(base::ToLower(base::TrimSpace(in.Name)));
  if (!taken.contains(base::ToLower(name))) return name;
  // With "Postgres 16.4" and "Postgres 16.4 (2)" taken, this returns "Postgres 16.4 (3)"; past 999
  // a time count is used as the suffix instead.
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = fmt::format("{} ({})", name, n);
    if (!taken.contains(base::ToLower(candidate))) return candidate;
  }
  return fmt::format("{} ({})", name, base::Time::Now().seconds.time_since_epoch().count());
}

bool Manager::nameTaken(const std::string& name) {
  auto list = store_->ListInstances();
  // An unreadable store counts as no name taken.
  if (!list) return false;
  const std::string wanted = base::ToLower(base::TrimSpace(name));
  return std::any_of(list->begin(), list->end(), [&](const domain::Instance& in) {
    return base::ToLower(base::TrimSpace(in.Name)) == wanted;
  });
}

std::set<int> Manager::bookedPorts(const std::string& excludeID) {
  std::set<int> booked;
  if (auto list = store_->ListInstances()) {
    for (const domain::Instance& in : *list) {
      // excludeID lets an edited instance be offered its own port again.
      if (in.ID != excludeID) booked.insert(in.Port);
    }
  }
  return booked;
}

int Manager::SuggestPort(const domain::EngineType& engine) {
  int start = domain::DefaultPort(engine);
  // Engines without a default port start the search at 5000.
  if (start == 0) start = 5000;
  return ports::FindNextAvailableWithExclusions(start, bookedPorts(""));
}

base::Status Manager::ValidatePort(int port, const std::string& excludeID) {
  if (!domain::ValidPort(port)) {
    return Fail(fmt::format("port {} is out of valid range ({}\u2013{})", port, domain::kMinPort,
                            domain::kMaxPort));
  }
  if (auto list = store_->ListInstances()) {
    for (const domain::Instance& in : *list) {
      if (in.ID != excludeID && in.Port == port) {
        return Fail(fmt::format("port {} is already assigned to {}", port, base::Quote(in.Name)));
      }
    }
  }
  if (!ports::IsAvailable(port)) {
    return Fail(fmt::format("port {} is already in use by another process on your system", port));
  }
  return base::Ok();
}

bool Manager::CheckPort(int port, const std::string& excludeID) {
  return ValidatePort(port, excludeID).has_value();
}

std::optional<int> Manager::NextFreePort(int after, const std::string& excludeID) {
  // Checked before adding one, so that the largest int cannot overflow.
  if (after >= domain::kMaxPort) return std::nullopt;
  // Any after below the range, even INT_MIN, starts at kMinPort.
  const int first = std::max(after + 1, domain::kMinPort);
  const int found = ports::FindNextAvailableWithExclusions(first, bookedPorts(excludeID));
  // A negative search result means no free port is left.
  if (found < 0) return std::nullopt;
  return found;
}

}  // namespace kelvarion::manager
