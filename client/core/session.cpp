#include "client/core/session.h"

namespace tervik::core {

Json ToJson(const Session& s) {
  Json j = Json::object();
  j["want"] = s.Want;
  j["running"] = s.Running;
  j["fails"] = s.Fails;
  return j;
}

Session SessionFromJson(const Json& j) {
  Session s;
  if (!j.is_object()) return s;
  if (auto it = j.find("want"); it != j.end() && it->is_boolean()) s.Want = it->get<bool>();
  if (auto it = j.find("running"); it != j.end() && it->is_boolean()) s.Running = it->get<bool>();
  if (auto it = j.find("fails"); it != j.end() && it->is_number_integer()) {
    // A value beyond int64 (stored as unsigned) is as wrong as a text.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return s;
    s.Fails = it->get<int64_t>();
  }
  return s;
}

}  // namespace tervik::core
