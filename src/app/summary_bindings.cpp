#include "app/summary_bindings.h"

#include <string>

#include "api/meeting_delete.h"
#include "summary/summary_service.h"

namespace corvane::app {

void bind_summary_canceller() {
  api::install_summary_canceller(
      [](const std::string& meeting_id) { return summary::SummaryService::cancel_summary(meeting_id); });
}

void unbind_summary_canceller() { api::install_summary_canceller({}); }

}  // namespace corvane::app
