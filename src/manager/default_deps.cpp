#include "manager/manager.h"

namespace kelvarion::manager {

Deps DefaultDeps() {
  Deps d;
  d.fetchManifest = [] { return manifest::Fetch(); };
  return d;
}

}  // namespace kelvarion::manager
