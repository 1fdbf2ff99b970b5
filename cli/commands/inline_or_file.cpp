/*
 * Resolves one option value from two possible sources and reports every failure as a message in
 * the error side of the result.
 */
#include "commands/inline_or_file.h"

#include "support/files.h"
#include "support/text.h"

namespace corvane::cli::commands {

std::expected<std::string, std::string> read_inline_or_file(const std::optional<std::string>& inline_value,
                                                            const std::optional<std::filesystem::path>& file) {
  // Tests presence, not content: an inline empty string is returned as it is and the file is not
  // consulted.
  if (inline_value) return *inline_value;
  if (!file) return std::unexpected(std::string("either an inline value or --file must be given"));
  auto content = support::read_whole_file(*file);
  if (!content) return std::unexpected("failed to read " + file->string() + ": " + content.error());
  // The gateway takes text: bytes in another encoding would reach it as replacement characters.
  if (!support::is_valid_utf8(*content)) {
    return std::unexpected("failed to read " + file->string() + ": stream did not contain valid UTF-8");
  }
  return content;
}

}  // namespace corvane::cli::commands
