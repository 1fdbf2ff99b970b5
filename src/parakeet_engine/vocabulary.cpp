/*
 * Parses a vocabulary text into a token list indexed by id, plus the id of the blank token. One
 * pass over the lines collects ids, token views and the largest id; the list is sized and filled
 * only once the whole text has been accepted, so a refusal never yields a partial vocabulary.
 */
#include "parakeet_engine/vocabulary.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <utility>

#include "util/utf8.h"

namespace corvane::parakeet_engine {
namespace {
constexpr std::string_view WORD_START_MARK = "\u2581";

std::optional<std::uint64_t> parse_id(std::string_view field) {
  // from_chars accepts no leading plus. Only one is removed, so "++2" still fails.
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // Rejects overflow, through ec, and trailing characters such as "4x", through end. A minus sign
  // fails as well because the value is unsigned.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::string replace_word_start_marks(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  std::size_t pos = 0;
  while (pos < token.size()) {
    const std::size_t mark = token.find(WORD_START_MARK, pos);
    if (mark == std::string_view::npos) {
      out.append(token.substr(pos));
      break;
    }
    out.append(token.substr(pos, mark - pos));
    out.push_back(' ');
    // The mark takes several bytes in UTF-8, and all of them are passed over for the one space
    // written.
    pos = mark + WORD_START_MARK.size();
  }
  return out;
}
}  // namespace

util::Result<Vocabulary> parse_vocabulary(std::string_view text) {
  if (!util::is_valid_utf8(text)) return util::fail("stream did not contain valid UTF-8");
  // The tokens are views into `text`; they are copied only when the list is filled.
  std::vector<std::pair<std::uint64_t, std::string_view>> entries;
  std::optional<std::uint64_t> blank;
  std::uint64_t largest = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    // A last line without a line feed runs to the end of the text; pos then passes the size and
    // the loop ends.
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Without this, a tab after the id would become part of the id field and the line would be
    // skipped.
    line = util::utf8_trim_end(line);

    const std::size_t first_space = line.find(' ');
    if (first_space == std::string_view::npos) continue;
    const std::string_view token = line.substr(0, first_space);
    std::string_view id_field = line.substr(first_space + 1);
    // Without a further space, find gives npos and the whole rest is kept. With two spaces after
    // the token, the field is empty and parse_id refuses it.
    id_field = id_field.substr(0, id_field.find(' '));
    const auto id = parse_id(id_field);
    if (!id) continue;
    if (*id >= MAX_VOCAB_ID)
      return util::fail(fmt::format("Vocabulary id {} is out of range (limit {})", *id, MAX_VOCAB_ID));
    largest = std::max(largest, *id);
    if (token == "<blk>") blank = *id;
    entries.emplace_back(*id, token);
  }
  if (!blank) return util::fail("Missing <blk> token in vocabulary");
  Vocabulary vocab;
  vocab.tokens.resize(static_cast<std::size_t>(largest) + 1);
  for (const auto& [id, token] : entries) vocab.tokens[static_cast<std::size_t>(id)] = replace_word_start_marks(token);
  // The limit check above keeps each id below 1048576, so the narrowing cannot overflow.
  vocab.blank_idx = static_cast<std::int32_t>(*blank);
  return vocab;
}

}  // namespace corvane::parakeet_engine
