#include <gtest/gtest.h>

#include "manager/manager.h"

namespace kelvarion::manager {
namespace {

TEST(Versions, WhatTheUserMeans) {
  // As AvailableVersions lists them: installed first (newest first), then the manifest's.
  const std::vector<std::string> pg = {"system-15.18", "system-15.18-2", "17.0", "16.4",
                                       "16.10",        "15.18",          "15.1"};
  const std::vector<std::string> maria = {"10.11.19", "10.11.6", "10.6.21", "11.4.2"};
  const struct {
    const std::vector<std::string>& offered;
    std::string wanted;
    std::optional<std::string> got;
  } cases[] = {
      {pg, "latest", "17.0"},      // the newest offered, not the installed one
      {pg, "", "17.0"},            //
      {pg, "16", "16.10"},         // a major: the newest of its series, numbers compared
      {pg, "15", "system-15.18"},  // an installed one wins over a download of its numbers
      {pg, "15.1", "15.1"},        // offered as it is
      {pg, "system-15.18-2", "system-15.18-2"},
      {pg, "14", std::nullopt},
      {pg, "1", std::nullopt},  // "1" is not the start of "17"
      {pg, "16.4.1", std::nullopt},
      {pg, "sixteen", std::nullopt},
      {maria, "10.11", "10.11.19"},
      {maria, "10", "10.11.19"},
      {maria, "latest", "11.4.2"},
      {{}, "latest", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveVersion(c.offered, c.wanted), c.got) << c.wanted;
}

}  // namespace
}  // namespace kelvarion::manager
