/*
 * Gives each snapshot record its JSON form for the page, with keys in the order written here.
 * Unlike the instance list, an empty snapshot list yields an empty array, not null.
 */
#include "domain/snapshot.h"

namespace kelvarion::domain {

Json ToJson(const Snapshot& s) {
  return Json{
      {"id", s.ID},
      {"instance_id", s.InstanceID},
      {"label", s.Label},
      {"engine", s.Engine},
      {"version", s.Version},
      {"size_bytes", s.SizeBytes},
      {"created_at", base::FormatRFC3339(s.CreatedAt)},
  };
}

Json ToJson(const std::vector<Snapshot>& list) {
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(ToJson(s));
  return arr;
}

Json ToJson(const SnapshotProgress& p) {
  return Json{
      {"instance_id", p.InstanceID}, {"operation", p.Operation},    {"phase", p.Phase},
      {"bytes_done", p.BytesDone},   {"bytes_total", p.BytesTotal}, {"percent", p.Percent},
      {"message", p.Message},
  };
}

}  // namespace kelvarion::domain
