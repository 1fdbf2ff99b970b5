/*
 * Builds the JSON bodies of the job events. The resumed, cancelling and cancelled body of id and
 * kind also starts the paused, completed and failed ones, which append one key to it, so changing
 * it changes all of them.
 */
#include "jobs/events.h"

namespace corvane::jobs {

using util::OrderedJson;

OrderedJson progress_payload(std::string_view id, std::string_view stage, float progress,
                             const std::optional<std::string>& message) {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["stage"] = stage;
  out["progress"] = progress_json(progress);
  // An absent message is written as null, so the key is present in both cases; an empty text stays
  // an empty string.
  out["message"] = message ? OrderedJson(*message) : OrderedJson(nullptr);
  return out;
}

OrderedJson kind_payload(std::string_view id, JobKind kind) {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["kind"] = to_text(kind);
  return out;
}

OrderedJson paused_payload(std::string_view id, JobKind kind, JobState state) {
  OrderedJson out = kind_payload(id, kind);
  out["state"] = to_text(state);
  return out;
}

OrderedJson completed_payload(std::string_view id, JobKind kind, const JobResult& result) {
  OrderedJson out = kind_payload(id, kind);
  out["result"] = to_json(result);
  return out;
}

OrderedJson failed_payload(std::string_view id, JobKind kind, std::string_view error) {
  OrderedJson out = kind_payload(id, kind);
  // Appended last, so the order is id, kind, error.
  out["error"] = error;
  return out;
}

OrderedJson removed_payload(std::string_view id) {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  return out;
}

}  // namespace corvane::jobs
