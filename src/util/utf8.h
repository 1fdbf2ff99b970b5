// UTF-8 text helpers. Counts and cuts are in Unicode scalar values (not bytes); trim and white-space tests use
// the Unicode White_Space property; lower-casing uses full Unicode case mapping (a final sigma becomes "ς").
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::util {

bool is_valid_utf8(std::string_view text);

// The text with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// A path as messages, log lines and records show it: its bytes as UTF-8, a sequence that is not UTF-8 replaced.
std::string utf8_lossy_path(const std::filesystem::path& path);

// Number of scalar values; in invalid text each replaced sequence counts as one.
std::size_t utf8_scalar_count(std::string_view text);

// The first max_scalars scalar values (the whole text when it is shorter); never splits a sequence.
std::string_view utf8_cut(std::string_view text, std::size_t max_scalars);

// Decodes the scalar value starting at pos and advances pos past it; invalid bytes give U+FFFD and advance over
// the maximal invalid sequence.
char32_t utf8_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a scalar value.
void utf8_append(std::string& out, char32_t cp);

bool is_unicode_whitespace(char32_t cp);

// Leading and trailing Unicode white space removed.
std::string_view utf8_trim(std::string_view text);
std::string_view utf8_trim_start(std::string_view text);
std::string_view utf8_trim_end(std::string_view text);

std::string utf8_to_lower(std::string_view text);
std::string utf8_to_upper(std::string_view text);

// The scalar values of a text (each invalid sequence one U+FFFD), and their UTF-8 form.
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view scalars);

// The two lower-casings that compare what people typed, on each scalar value's own mapping (not ICU's context
// rules, so a character's place never moves): `utf8_simple_lower` maps one value to one (visible names);
// `scalars_full_lower` adds the two special cases a search meets, U+0130 becoming "i" + U+0307 (the text grows by
// one value) and a capital sigma at the end of a word becoming the final sigma. Positions found in its result
// index the lowered values.
std::string utf8_simple_lower(std::string_view text);
std::u32string scalars_full_lower(std::u32string_view scalars);
std::string utf8_full_lower(std::string_view text);  // scalars_full_lower of the decoded text, encoded

// ASCII-only helpers for protocol words.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Every byte visible ASCII (0x20 to 0x7E) or a horizontal tab: what an HTTP header value may safely carry.
bool is_visible_ascii(std::string_view text);

}  // namespace corvane::util
