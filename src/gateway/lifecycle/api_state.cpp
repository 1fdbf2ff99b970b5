/*
 * Turns the API state and the bring-up failure into JSON for the interface, and sends the state as
 * an event.
 */
#include "gateway/lifecycle/api_state.h"

namespace corvane::gateway {

util::OrderedJson to_json(const ApiStateSnapshot& snapshot) {
  util::OrderedJson j = util::OrderedJson::object();
  j["effective_enabled"] = snapshot.effective_enabled;
  j["persist_failed"] = snapshot.persist_failed;
  return j;
}

void broadcast_api_state(shell::EventEmitter& events, const ApiStateSnapshot& snapshot) {
  (void)events.emit(API_STATE_EVENT, to_json(snapshot));
}

std::string_view to_text(ApiFailureCode code) {
  // There is no default label, so a compiler can warn when a new code lacks a case; Other and
  // values outside the enumeration reach the final return.
  switch (code) {
    case ApiFailureCode::PortInUse:
      return "port_in_use";
    case ApiFailureCode::TlsCert:
      return "tls_cert";
    case ApiFailureCode::Db:
      return "db";
    case ApiFailureCode::Other:
      break;
  }
  return "other";
}

util::OrderedJson to_json(const ApiFailure& failure) {
  util::OrderedJson j = util::OrderedJson::object();
  j["code"] = std::string(to_text(failure.code));
  j["message"] = failure.message;
  j["retryable"] = failure.retryable;
  return j;
}

}  // namespace corvane::gateway
