/*
 * Hands one capture-free function to both cancel hooks and undoes that by installing an empty
 * function in each, so the two hooks are bound and released together.
 */
#include "app/summary_bindings.h"

#include <string>

#include "api/meeting_delete.h"
#include "import/import_folder.h"
#include "summary/summary_service.h"

namespace corvane::app {

void bind_summary_canceller() {
  auto cancel = [](const std::string& meeting_id) { return summary::SummaryService::cancel_summary(meeting_id); };
  api::install_summary_canceller(cancel);
  import::install_import_summary_canceller(cancel);
}

void unbind_summary_canceller() {
  api::install_summary_canceller({});
  import::install_import_summary_canceller({});
}

}  // namespace corvane::app
