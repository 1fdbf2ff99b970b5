/*
 * Turns the bytes of a configuration PUT body into the section's JSON value. parse_config_body
 * parses them, looks the section up in BODIES and passes the unwrapped value to that section's
 * reader. A reader sets up an empty record and a list of StrictField entries tied to its members;
 * read_record fills the record through them, then writes it back out with to_answer. The output is
 * therefore built from the record and never copied from the input. The first fault ends the
 * reading and comes back as invalid_request.
 */
#include "gateway/types/config_bodies.h"

#include <algorithm>
#include <string>
#include <vector>

#include "config/audio_player.h"
#include "config/config_files.h"
#include "config/custom_words.h"
#include "config/global_shortcut_config.h"
#include "config/initial_prompt.h"
#include "config/meeting_detection_config.h"
#include "config/speaker_diarization_config.h"
#include "config/speaker_identification.h"
#include "config/vad_config.h"

namespace corvane::gateway {
namespace {

using config::StrictField;
using util::OrderedJson;

// One top-level key a body type accepts; `field` indexes the record field it fills (aliases share one).
struct Accepted {
  // The key as the client writes it, which for an alias differs from the key of the StrictField.
  std::string_view name;
  // A position in the fields vector passed along with this list, so reordering those fields means
  // renumbering here.
  std::size_t field;
};

// The tail of the unknown-field message, whose wording depends on the count: "`enabled`" for one
// name, "`enabled` or `default_prompt`" for two, and "one of `a`, `b`, `c`" from three on.
std::string expected_names(const std::vector<Accepted>& accepted) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (accepted.size() == 1) return quoted(accepted[0].name);
  if (accepted.size() == 2) return quoted(accepted[0].name) + " or " + quoted(accepted[1].name);
  std::string out = "one of ";
  for (std::size_t i = 0; i < accepted.size(); ++i) out += (i ? ", " : "") + quoted(accepted[i].name);
  return out;
}

// Step 4 for a body type whose fields are `fields` (in the type's order) and whose accepted names are `accepted`
// (in the order the unknown-field message lists them).
util::Status read_body_type(const OrderedJson& value, std::string_view type_name,
                            const std::vector<StrictField>& fields, const std::vector<Accepted>& accepted) {
  // An array carries no key names, so the accepted list and its aliases play no part; values are
  // matched to fields by position.
  if (value.is_array()) return config::read_strict_record(value, type_name, fields);
  if (!value.is_object()) return util::fail(config::invalid_type(value, "struct " + std::string(type_name)));
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  // Sorting makes the reported fault independent of the order the client wrote the keys in: with
  // unknown keys "zeta" and "alpha", "alpha" is always the one named.
  std::sort(keys.begin(), keys.end());
  // Indexed by field and not by accepted name, so two aliases of one field share a flag.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& key : keys) {
    auto hit = std::find_if(accepted.begin(), accepted.end(), [&](const Accepted& a) { return a.name == key; });
    if (hit == accepted.end()) {
      return util::fail("unknown field `" + key + "`, expected " + expected_names(accepted));
    }
    // Parsed object keys are unique, so only aliases get here. With both "enabled" and
    // "preferenceEnabled" in a diarization body, "enabled" sorts first and fills field 0;
    // "preferenceEnabled" then finds the flag set. The message gives the field's own key,
    // whichever alias came second.
    if (seen[hit->field]) return util::fail("duplicate field `" + std::string(fields[hit->field].key) + "`");
    seen[hit->field] = true;
    // The field's reader stores the value straight into the record, so after a failure the record
    // may be partly filled and must not be used.
    if (auto read = fields[hit->field].read(value.at(key)); !read) return read;
  }
  // Runs only once every present key has been read, so an unknown or mistyped key is reported
  // ahead of a missing one. Fields are checked in list order, not in sorted order.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return util::fail("missing field `" + std::string(fields[i].key) + "`");
  }
  return util::ok();
}

// Every field accepted under its own name, in field order.
std::vector<Accepted> own_names(const std::vector<StrictField>& fields) {
  // The name views are borrowed from the fields' keys, so the result must not outlive what those
  // keys point to.
  std::vector<Accepted> out;
  for (std::size_t i = 0; i < fields.size(); ++i) out.push_back({fields[i].key, i});
  return out;
}

// The section value: the record's answer form with keys sorted at every depth.
util::Json sorted(const OrderedJson& answer) { return util::Json(answer); }

// Fills `record` through `fields` and answers its JSON form. The fields must refer to members of
// this same record, because nothing else links the two. `accepted` is needed only when a body type
// has aliases; without it each field answers to its own key.
template <class Record>
GwResult<util::Json> read_record(const OrderedJson& value, std::string_view type_name, Record& record,
                                 const std::vector<StrictField>& fields,
                                 std::optional<std::vector<Accepted>> accepted = std::nullopt) {
  auto read = read_body_type(value, type_name, fields, accepted ? *accepted : own_names(fields));
  if (!read) return std::unexpected(GatewayError::invalid_request(read.error()));
  // Must follow the successful read, since it serializes whatever the record holds at that moment.
  return sorted(to_answer(record));
}

// Shorthand for a field whose absence is an error. `out` is written later, when the field is read,
// so it must live as long as the returned StrictField is in use.
template <class T, class Read>
StrictField required(std::string_view key, T& out, Read read) {
  return config::strict_field(key, true, out, read);
}

// Reads one entry of the "words" array; sequence_of in custom_words applies it to the elements. It
// goes through read_strict_record and not read_body_type, so the unknown-key refusal of the top
// level does not apply here.
util::Result<config::custom_words::CustomWordData> read_word(const OrderedJson& value) {
  config::custom_words::CustomWordData word;
  const std::vector<StrictField> fields{required("word", word.word, config::strict_string),
                                        config::nullable_field("category", word.category, config::strict_string),
                                        config::nullable_field("threshold", word.threshold, config::strict_f32)};
  if (auto read = config::read_strict_record(value, "CustomWordData", fields); !read) return util::fail(read.error());
  return word;
}

// Both members are required once the position itself is given, and each is read as a string.
util::Result<config::global_shortcut::FloatingButtonPosition> read_floating(const OrderedJson& value) {
  config::global_shortcut::FloatingButtonPosition position;
  const std::vector<StrictField> fields{required("vertical", position.vertical, config::strict_string),
                                        required("horizontal", position.horizontal, config::strict_string)};
  if (auto read = config::read_strict_record(value, "FloatingButtonPosition", fields); !read) {
    return util::fail(read.error());
  }
  return position;
}

// The pill position as a whole may be null or absent for the body type, but a given one needs both
// coordinates.
util::Result<config::global_shortcut::PillPosition> read_pill(const OrderedJson& value) {
  config::global_shortcut::PillPosition position;
  const std::vector<StrictField> fields{required("x", position.x, config::strict_f64),
                                        required("y", position.y, config::strict_f64)};
  if (auto read = config::read_strict_record(value, "PillPosition", fields); !read) return util::fail(read.error());
  return position;
}

// The order of this list is part of the contract: it fixes how an array body is matched and which
// missing field is named first. The same holds for the other readers.
GwResult<util::Json> vad(const OrderedJson& value) {
  config::vad_config::VadConfigData r;
  return read_record(value, "VadPutDto", r,
                     {required("enabled", r.enabled, config::strict_bool),
                      required("prefill_frames", r.prefill_frames, config::strict_u64),
                      required("onset_frames", r.onset_frames, config::strict_u64),
                      required("hangover_frames", r.hangover_frames, config::strict_u64),
                      required("speech_threshold", r.speech_threshold, config::strict_f32),
                      required("silence_threshold", r.silence_threshold, config::strict_f32),
                      required("redemption_time_ms", r.redemption_time_ms, config::strict_u32)});
}

GwResult<util::Json> diarization(const OrderedJson& value) {
  config::speaker_diarization::SpeakerDiarizationConfig r;
  // Targets for two keys that are checked for type and then dropped: they are not part of `r`, so
  // to_answer never sees them. They must stay alive until read_record returns.
  std::optional<bool> effectively, configured;
  return read_record(value, "DiarizationPutDto", r,
                     {required("preferenceEnabled", r.enabled, config::strict_bool),
                      config::nullable_field("effectivelyEnabled", effectively, config::strict_bool),
                      config::nullable_field("configured", configured, config::strict_bool)},
                     std::vector<Accepted>{{"enabled", 0}, {"preferenceEnabled", 0}, {"effectivelyEnabled", 1},
                                           {"configured", 2}});
}

// The five fields are all required, so a body with only the labels changed is refused.
GwResult<util::Json> speaker_identification(const OrderedJson& value) {
  config::speaker_identification::SpeakerIdentificationConfig r;
  return read_record(value, "SpeakerIdentificationPutDto", r,
                     {required("enabled", r.enabled, config::strict_bool),
                      required("detection_method", r.detection_method, config::strict_string),
                      required("host_label", r.host_label, config::strict_string),
                      required("guest_label", r.guest_label, config::strict_string),
                      required("rms_hysteresis", r.rms_hysteresis, config::strict_f32)});
}

// One element of ignored_apps that is not a string fails the whole body, as no partial list is
// kept.
GwResult<util::Json> meeting_detection(const OrderedJson& value) {
  config::meeting_detection::MeetingDetectionConfig r;
  return read_record(value, "MeetingDetectionPutDto", r,
                     {required("enabled", r.enabled, config::strict_bool),
                      required("ignored_apps", r.ignored_apps, config::sequence_of(config::strict_string)),
                      required("check_interval_seconds", r.check_interval_seconds, config::strict_u64),
                      required("show_notifications", r.show_notifications, config::strict_bool),
                      required("auto_record_start_enabled", r.auto_record_start_enabled, config::strict_bool),
                      required("auto_record_end_enabled", r.auto_record_end_enabled, config::strict_bool),
                      required("auto_record_start_delay_seconds", r.auto_record_start_delay_seconds,
                               config::strict_u64),
                      required("auto_record_end_delay_seconds", r.auto_record_end_delay_seconds,
                               config::strict_u64)});
}

GwResult<util::Json> global_shortcut(const OrderedJson& value) {
  // Runs before any type check and makes nullable keys mandatory: {"enabled": true} is refused for
  // custom_shortcut, while "custom_shortcut": null passes. An array body also ends here, so this
  // section has no positional form.
  if (auto full = require_full_object_fields(value, {"enabled", "custom_shortcut", "floating_button_position",
                                                     "pill_position_pt", "pill_enabled"});
      !full) {
    return std::unexpected(full.error());
  }
  config::global_shortcut::GlobalShortcutConfig r;
  return read_record(value, "GlobalShortcutPutDto", r,
                     {required("enabled", r.enabled, config::strict_bool),
                      config::nullable_field("custom_shortcut", r.custom_shortcut, config::strict_string),
                      required("floating_button_position", r.floating_button_position, read_floating),
                      config::nullable_field("pill_position_pt", r.pill_position_pt, read_pill),
                      config::nullable_field("pill_enabled", r.pill_enabled, config::strict_bool)});
}

GwResult<util::Json> audio_player(const OrderedJson& value) {
  config::audio_player::AudioPlayerConfig r;
  return read_record(value, "AudioPlayerPutDto", r, {required("enabled", r.enabled, config::strict_bool)});
}

// The record carries its own matching_threshold beside the optional threshold of each word.
GwResult<util::Json> custom_words(const OrderedJson& value) {
  config::custom_words::CustomWordsConfigData r;
  return read_record(value, "CustomWordsPutDto", r,
                     {required("enabled", r.enabled, config::strict_bool),
                      required("matching_threshold", r.matching_threshold, config::strict_f32),
                      required("words", r.words, config::sequence_of(read_word))});
}

GwResult<util::Json> initial_prompt(const OrderedJson& value) {
  config::initial_prompt::InitialPromptConfigData r;
  return read_record(value, "InitialPromptPutDto", r,
                     {required("enabled", r.enabled, config::strict_bool),
                      required("default_prompt", r.default_prompt, config::strict_string)});
}

using SectionReader = GwResult<util::Json> (*)(const OrderedJson&);

// Links a section name to its reader. The readers share one signature so that plain function
// pointers suffice.
struct SectionBody {
  std::string_view section;
  SectionReader read;
};

// Names are compared exactly, hyphens and case included. A new section needs a reader above and an
// entry here.
constexpr SectionBody BODIES[] = {
    {"vad", vad},
    {"diarization", diarization},
    {"speaker-identification", speaker_identification},
    {"meeting-detection", meeting_detection},
    {"global-shortcut", global_shortcut},
    {"audio-player", audio_player},
    {"custom-words", custom_words},
    {"initial-prompt", initial_prompt},
};

}  // namespace

OrderedJson config_inner(OrderedJson value) {
  if (value.is_object()) {
    auto inner = value.find("config");
    // A "config" that is not an object is left in place, so {"config": 5} later fails as an
    // unknown field. Only one level is unwrapped.
    if (inner != value.end() && inner->is_object()) return OrderedJson(*inner);
  }
  return value;
}

GwResult<void> require_full_object_fields(const OrderedJson& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::unexpected(GatewayError::invalid_request("config body must be a JSON object"));
  // The order of `keys` decides which of several absent keys the message names.
  for (auto key : keys) {
    if (!value.contains(key)) {
      return std::unexpected(
          GatewayError::invalid_request("full-object-replace: missing required field '" + std::string(key) + "'"));
    }
  }
  return {};
}

// Parsing comes before the section lookup, so malformed bytes sent to an unknown section give the
// parser's message.
GwResult<util::Json> parse_config_body(std::string_view section, std::string_view body) {
  auto parsed = config::parse_config_value(body);
  if (!parsed) return std::unexpected(GatewayError::invalid_request(parsed.error()));
  for (const auto& entry : BODIES) {
    // Moving from `parsed` inside the loop is sound because the matching entry returns at once.
    if (entry.section == section) return entry.read(config_inner(std::move(*parsed)));
  }
  return std::unexpected(GatewayError::invalid_request("unknown config section '" + std::string(section) + "'"));
}

}  // namespace corvane::gateway
