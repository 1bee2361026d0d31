/*
 * Gives the plain records their behaviour: which statuses mean a server may be up, the password
 * rule, and each record's JSON form for the page. Json is ordered_json, so keys come out in the
 * order written here, and the tests compare whole dumps against that order.
 */
#include "domain/domain.h"

namespace kelvarion::domain {

bool Instance::CountsAsRunning() const {
  // Error counts only while a process id is recorded. For example, error with PID 7 counts, but
  // error with PID 0 does not.
  return Status == kStatusRunning || Status == kStatusStarting || Status == kStatusStopping ||
         (Status == kStatusError && PID > 0);
}

base::Status CheckPassword(std::string_view password) {
  if (password.empty()) {
    return base::Fail(
        "the password cannot be empty: without one, every user of this machine could use the "
        "database");
  }
  // size() counts bytes. For any password that passes the printable-ASCII loop below, bytes and
  // characters agree.
  if (password.size() > 128) return base::Fail("the password may hold at most 128 characters");
  for (char c : password) {
    // The range '!' to '~' is 0x21 to 0x7E. Space, control characters and every byte of a
    // multi-byte UTF-8 character fall outside it, whether char is signed or not.
    if (c < '!' || c > '~')
      return base::Fail("the password may hold only printable ASCII characters, without blanks");
  }
  return base::Ok();
}

Json ToJson(const Instance& in) {
  return Json{
      {"id", in.ID},
      {"name", in.Name},
      {"engine", in.Engine},
      {"version", in.Version},
      {"port", in.Port},
      {"status", in.Status},
      {"data_dir", in.DataDir},
      {"config_dir", in.ConfigDir},
      {"log_dir", in.LogDir},
      {"run_dir", in.RunDir},
      {"pid", in.PID},
      {"created_at", base::FormatRFC3339(in.CreatedAt)},
      {"updated_at", base::FormatRFC3339(in.UpdatedAt)},
      {"lastError", in.LastError},
  };
}

Json ToJson(const ConnectionDetails& cd) {
  return Json{
      {"host", cd.Host},         {"port", cd.Port},         {"user", cd.User},
      {"password", cd.Password}, {"database", cd.Database}, {"uri", cd.URI},
  };
}

Json ToJson(const DownloadProgress& p) {
  return Json{
      {"engine", p.Engine},          {"version", p.Version}, {"bytes_done", p.BytesDone},
      {"bytes_total", p.BytesTotal}, {"percent", p.Percent}, {"phase", p.Phase},
      {"message", p.Message},
  };
}

Json ToJson(const ShutdownResult& r) {
  Json j{
      {"instance_id", r.InstanceID},
      {"name", r.Name},
      {"engine", r.Engine},
      {"success", r.Success},
  };
  // The error key exists only for a failed stop that carries a message.
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

Json ToJson(const std::vector<Instance>& list) {
  // An empty list becomes null, not [], unlike the snapshot list's JSON.
  if (list.empty()) return nullptr;
  Json arr = Json::array();
  for (const auto& in : list) arr.push_back(ToJson(in));
  return arr;
}

}  // namespace kelvarion::domain
