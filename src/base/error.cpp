/*
 * Walks an error's chain of causes looking for a kind, and builds wrapped errors that put the
 * context before the cause's message.
 */
#include "base/error.h"

namespace kelvarion::base {

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Wrap(Error cause, std::string_view context) {
  Error wrapped(fmt::format("{}: {}", context, cause.message()));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

}  // namespace kelvarion::base
