#include "desktop/pill_capture.h"

namespace corvane::desktop::pill {

util::OrderedJson pill_capture_status() {
  util::OrderedJson out = util::OrderedJson::object();
  out["status"] = "unsupported";
  out["reason"] = std::string(CAPTURE_UNSUPPORTED_REASON);
  return out;
}

shell::CommandEntry pill_capture_status_command() {
  return shell::command("get_pill_capture_status", shell::CommandMode::Task, 33,
                        [] { return util::Result<util::OrderedJson>(pill_capture_status()); });
}

}  // namespace corvane::desktop::pill
