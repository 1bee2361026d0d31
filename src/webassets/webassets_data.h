// The table the build generates from the page's build output (see embed_gen.cpp).
#pragma once

#include <cstddef>

#include "webassets/webassets.h"

namespace kelvarion::webassets::detail {

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

}  // namespace kelvarion::webassets::detail
