#include "commands/inline_or_file.h"

#include "support/files.h"

namespace corvane::cli::commands {

std::expected<std::string, std::string> read_inline_or_file(const std::optional<std::string>& inline_value,
                                                            const std::optional<std::filesystem::path>& file) {
  if (inline_value) return *inline_value;
  if (!file) return std::unexpected(std::string("either an inline value or --file must be given"));
  auto content = support::read_whole_file(*file);
  if (!content) return std::unexpected("failed to read " + file->string() + ": " + content.error());
  return content;
}

}  // namespace corvane::cli::commands
