// Placeholder bodies; the full redaction rules replace these.
#include "util/log_redact.h"

namespace corvane::util {

std::string redact_path(const std::filesystem::path& path) { return redact_paths_in_text(path.string()); }

std::string redact_paths_in_text(std::string_view text) { return std::string(text); }

}  // namespace corvane::util
