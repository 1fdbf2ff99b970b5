/*
 * Turns word timings into JSON and back, and holds the provider type names, the transcription
 * error values and the check on engine input. Writing has two routes, a JSON tree and a direct
 * compact writer, which must give the same text. Reading tries the plain reader first and falls
 * back to a strict tree, whose first fault becomes the error. Nothing here changes shared state,
 * so calls don't depend on each other.
 */
#include "speech/types.h"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "speech/word_timings_reader.h"
#include "util/json_fields.h"

namespace corvane::speech {

namespace {

// Indexed by the enumerator's value, so the order must match ProviderType; both name functions
// rely on it.
constexpr std::array<std::string_view, 4> PROVIDER_TYPE_NAMES = {"LocalBatch", "RemoteBatch", "LocalStreaming",
                                                                  "RemoteStreaming"};

}  // namespace

// The ordered object writes its members as they were inserted, so the order of these assignments
// is the order in the stored text.
util::OrderedJson to_json(const WordTiming& w) {
  util::OrderedJson j = util::OrderedJson::object();
  j.get_ref<util::OrderedJson::object_t&>().reserve(4);  // one allocation for the members, not one per growth
  j["word"] = w.word;
  j["startSec"] = w.start_sec;
  j["endSec"] = w.end_sec;
  // The nearest double to the f32's shortest form, so 0.9f is written as 0.9 and not as its widened expansion.
  if (w.confidence) j["confidence"] = util::f32_for_answer(*w.confidence);
  return j;
}

util::OrderedJson to_json(const std::vector<WordTiming>& words) {
  util::OrderedJson list = util::OrderedJson::array();
  list.get_ref<util::OrderedJson::array_t&>().reserve(words.size());
  for (const auto& w : words) list.push_back(to_json(w));
  return list;
}

// Builds no tree. Key order, the omitted confidence and its rounding have to mirror to_json, so a
// member added there belongs here in the same place.
void write_json(util::CompactJsonWriter& out, const std::vector<WordTiming>& words) {
  out.begin_array();
  for (const auto& w : words) {
    out.begin_object().key("word").string(w.word).key("startSec").number(w.start_sec).key("endSec").number(w.end_sec);
    if (w.confidence) out.key("confidence").number(util::f32_for_answer(*w.confidence));
    out.end_object();
  }
  out.end_array();
}

// Fields are checked in a fixed order and the first fault is returned: an object without word and
// endSec is reported for word.
util::Result<WordTiming> word_timing_from_json(const util::OrderedJson& value) {
  if (auto st = util::require_object(value, "struct WordTiming"); !st) return std::unexpected(st.error());
  auto word = util::field_string(value, "word");
  if (!word) return std::unexpected(word.error());
  auto start = util::field_f64(value, "startSec");
  if (!start) return std::unexpected(start.error());
  auto end = util::field_f64(value, "endSec");
  if (!end) return std::unexpected(end.error());
  auto confidence = util::optional_f32(value, "confidence");
  if (!confidence) return std::unexpected(confidence.error());
  return WordTiming{std::move(*word), *start, *end, *confidence};
}

// One bad element refuses the whole list; the words read before it are dropped and its error is
// passed on unchanged.
util::Result<std::vector<WordTiming>> word_timings_from_json(const util::OrderedJson& value) {
  if (!value.is_array()) return util::fail(util::invalid_type(value, "a sequence"));
  std::vector<WordTiming> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto w = word_timing_from_json(item);
    if (!w) return std::unexpected(w.error());
    out.push_back(std::move(*w));
  }
  return out;
}

// An empty answer from the plain reader is not a failure. A valid list with an escaped character
// in a word, for example, is left to the tree and still read.
util::Result<std::vector<WordTiming>> parse_word_timings(std::string_view json_text) {
  // The stored form is read without a tree; anything else, errors included, through the strict reader.
  if (auto plain = read_plain_word_timings(json_text)) return std::move(*plain);
  auto parsed = util::parse_strict(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  return word_timings_from_json(*parsed);
}

// Indexes without a bounds check, so the value must be one of the four enumerators.
std::string_view provider_type_name(ProviderType type) { return PROVIDER_TYPE_NAMES[static_cast<std::size_t>(type)]; }

std::optional<ProviderType> provider_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < PROVIDER_TYPE_NAMES.size(); ++i) {
    // The position in the table is the enumerator's value, which makes this the exact inverse of
    // provider_type_name.
    if (PROVIDER_TYPE_NAMES[i] == name) return static_cast<ProviderType>(i);
  }
  return std::nullopt;
}

TranscriptionError TranscriptionError::model_not_loaded() { return {Kind::ModelNotLoaded, 0, 0, {}}; }

// The braces fill the fields by position: kind, samples, minimum, message. Samples and minimum
// share a type, so swapping them would compile and only show in the text.
TranscriptionError TranscriptionError::audio_too_short(std::size_t samples, std::size_t minimum) {
  return {Kind::AudioTooShort, samples, minimum, {}};
}

TranscriptionError TranscriptionError::engine_failed(std::string message) {
  return {Kind::EngineFailed, 0, 0, std::move(message)};
}

TranscriptionError TranscriptionError::timeout(std::string message) { return {Kind::Timeout, 0, 0, std::move(message)}; }

TranscriptionError TranscriptionError::language_not_supported(std::string language) {
  return {Kind::LanguageNotSupported, 0, 0, std::move(language)};
}

std::string TranscriptionError::display() const {
  switch (kind) {
    case Kind::ModelNotLoaded:
      return "No transcription model is loaded";
    case Kind::AudioTooShort:
      return fmt::format("Audio too short: {} samples (minimum {})", samples, minimum);
    case Kind::EngineFailed:
    case Kind::Timeout:
      return "Transcription engine failed: " + message;
    case Kind::LanguageNotSupported:
      return fmt::format("Language '{}' is not supported by this provider", message);
  }
  // Reached only if kind holds a value outside the enumerators; the function then still returns a
  // text.
  return "Transcription engine failed: " + message;
}

util::Status check_engine_input(std::span<const float> samples) {
  // Needs its own check, because the loop below would let an empty span pass.
  if (samples.empty()) return util::fail(std::string("No audio samples to transcribe"));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Stops at the first bad sample and reports its zero-based index. Only NaN and infinities are
    // refused; a finite sample outside -1 to 1 passes.
    if (!std::isfinite(samples[i])) return util::fail(fmt::format("Audio sample {} is not a finite number", i));
  }
  return util::ok();
}

}  // namespace corvane::speech
