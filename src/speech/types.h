// The vocabulary every speech engine and every consumer of transcription results shares.
//
// `WordTiming` is one recognised word. Its JSON object form is a stored format (transcript files, the database's
// word lists, gateway answers), so every writer and reader goes through to_json / word_timing_from_json here:
//   {"word":"hi","startSec":1.0,"endSec":1.5,"confidence":0.9}
// "confidence" is written only when present, in its shortest 32-bit form; times in shortest 64-bit form keeping
// ".0"; non-finite numbers as null. Reading matches keys exactly, skips unknown keys, requires the first three,
// takes a null confidence as absent and refuses a repeated key (the strict reader) or a wrong type, with the
// typed-field messages ("missing field `startSec`").
//
// `TranscriptionError` is the failure of one transcription call; it reaches users only through display().
// `TranscriptResult` is the success of one call of a remote provider. `ProviderType` is written by name.
// All are plain values; any thread may use them.
//
// `check_engine_input` is the guard every local engine runs before a model sees audio: a model handed no samples
// or a NaN / infinity may crash or answer garbage, so such input is refused with "No audio samples to transcribe"
// or "Audio sample {index} is not a finite number".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane::speech {

struct WordTiming {
  std::string word;
  double start_sec = 0.0;  // seconds from the start of the audio handed to the engine
  double end_sec = 0.0;
  std::optional<float> confidence;

  bool operator==(const WordTiming&) const = default;
};

util::OrderedJson to_json(const WordTiming& word);
util::OrderedJson to_json(const std::vector<WordTiming>& words);
// The same list written straight into a compact document (to_compact of to_json, byte for byte).
void write_json(util::CompactJsonWriter& out, const std::vector<WordTiming>& words);
util::Result<WordTiming> word_timing_from_json(const util::OrderedJson& value);
util::Result<std::vector<WordTiming>> word_timings_from_json(const util::OrderedJson& value);
// A whole JSON document holding an array of word timings (the database column form).
util::Result<std::vector<WordTiming>> parse_word_timings(std::string_view json_text);

enum class ProviderType { LocalBatch, RemoteBatch, LocalStreaming, RemoteStreaming };

std::string_view provider_type_name(ProviderType type);
std::optional<ProviderType> provider_type_from_name(std::string_view name);

struct TranscriptionError {
  enum class Kind { ModelNotLoaded, AudioTooShort, EngineFailed, Timeout, LanguageNotSupported };

  Kind kind = Kind::EngineFailed;
  std::size_t samples = 0;  // AudioTooShort
  std::size_t minimum = 0;  // AudioTooShort
  std::string message;      // EngineFailed, Timeout; the language for LanguageNotSupported

  static TranscriptionError model_not_loaded();
  static TranscriptionError audio_too_short(std::size_t samples, std::size_t minimum);
  static TranscriptionError engine_failed(std::string message);
  static TranscriptionError timeout(std::string message);
  static TranscriptionError language_not_supported(std::string language);

  // "No transcription model is loaded", "Audio too short: 0 samples (minimum 1600)",
  // "Transcription engine failed: {}" (EngineFailed and Timeout alike), "Language '{}' is not supported by this
  // provider".
  std::string display() const;

  bool operator==(const TranscriptionError&) const = default;
};

util::Status check_engine_input(std::span<const float> samples);

struct TranscriptResult {
  std::string text;
  std::optional<std::vector<WordTiming>> words;
  std::optional<std::string> language;
  std::optional<float> confidence;
  bool is_partial = false;
};

}  // namespace corvane::speech
