/*
 * Converts the binding and match enumerations to and from their stored text. The match texts live
 * in one table that both directions use, and the JSON reader goes through the same text lookup, so
 * they accept the same spellings.
 */
#include "diarization/models.h"

#include <fmt/format.h>

#include <array>

#include "util/json_fields.h"

namespace corvane::diarization {
namespace {

// Indexed by the enumeration's value, so the order must stay that of MatchState: AmbiguousMatch is
// 1 and reads entry 1, "ambiguous_match". Reordering only one of them would change the meaning of
// stored text.
constexpr std::array<std::string_view, 3> kMatchStates = {"strong_match", "ambiguous_match", "no_match"};

std::string unknown_match_state(std::string_view text) {
  return fmt::format("unknown variant `{}`, expected one of `strong_match`, `ambiguous_match`, `no_match`", text);
}

}  // namespace

std::string_view binding_source_text(BindingSource source) {
  return source == BindingSource::Manual ? "manual" : "auto";
}

BindingSource binding_source_from_stored(std::string_view text) {
  return text == "manual" ? BindingSource::Manual : BindingSource::Auto;
}

std::string_view match_state_text(MatchState state) { return kMatchStates[static_cast<std::size_t>(state)]; }

std::optional<MatchState> match_state_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kMatchStates.size(); ++i) {
    if (kMatchStates[i] == text) return static_cast<MatchState>(i);
  }
  return std::nullopt;
}

util::Result<MatchState> match_state_from_json(const util::OrderedJson& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto state = match_state_from_text(text)) return *state;
    return util::fail(unknown_match_state(text));
  }
  // The externally tagged form of a unit variant: {"strong_match": null}.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    const std::string& key = value.begin().key();
    if (auto state = match_state_from_text(key)) return *state;
    return util::fail(unknown_match_state(key));
  }
  // Also reached by an object with no key, several keys or a non-null value: {"strong_match": 1}
  // gets the type message, not "unknown variant".
  return util::fail(util::invalid_type(value, "enum MatchState"));
}

}  // namespace corvane::diarization
