// A manifest held as the program holds a fetched one, from a document a test writes out.
#pragma once

#include <memory>
#include <string_view>

#include "manifest/manifest.h"

namespace kelvarion::testing {

// The document must parse: a test's own document that does not is the test's fault.
inline manifest::ManifestPtr ParsedManifest(std::string_view doc) {
  return std::make_shared<const manifest::Manifest>(manifest::Parse(doc).value());
}

}  // namespace kelvarion::testing
