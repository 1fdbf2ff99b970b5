// The configuration section routes (rows 18 and 19): GET /v1/config/:section (scope read) and
// PUT /v1/config/:section (scope write) read and replace one of the eight settings sections through the host
// (`Host::read_config_section`, `Host::write_config_section`); they never open the files themselves.
//
// - Both answer `ConfigDto` {"section", "config", "withheld"}. A read's value passes `redact_at`; a write echoes
//   the value built from its body (types/config_bodies.h), unredacted, with `withheld` [].
// - An unlisted section is 422 "unknown config section '{name}'; valid sections: …"; a GET of one also sends the
//   analytics event "config_section_miss" (no properties), a PUT parses no body.
// - The arming guard (meeting-detection writes): detection is armed to start recordings by itself when both
//   `enabled` and `auto_record_start_enabled` are true. A write that arms it when the stored section is not armed
//   needs the record scope (403 insufficient_scope) and, from a peer outside loopback, the pre-arm switch (403
//   not_prearmed). Switching detection on with auto start already on is arming too. The guard's read and the
//   write run under one process-wide lock, so two writes cannot both judge the same stored value.
//
// Errors: the host's are answered unchanged. Concurrency: the handlers keep no state beyond that lock.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/routes/table.h"
#include "gateway/auth/scope.h"
#include "util/json.h"

namespace corvane::gateway {

namespace config_allowlist {

// In this order; the unknown-section message lists them so.
inline constexpr std::array<std::string_view, 8> KNOWN_SECTIONS = {
    "vad",          "diarization",     "speaker-identification", "meeting-detection", "global-shortcut",
    "audio-player", "custom-words",    "initial-prompt"};

// Byte-for-byte membership of KNOWN_SECTIONS.
bool is_known_section(std::string_view section);
// "unknown config section '{section}'; valid sections: vad, diarization, …".
std::string unknown_section_message(std::string_view section);
// A key whose ASCII-lowercased form holds "api_key", "apikey", "token", "secret" or "password".
bool is_secret_key(std::string_view key);
// `value` with every secret-looking key's value replaced by "[withheld]" (not descended into); each replaced
// key's path ("a.b", "list[0].c", "[1]") is appended to `withheld` in walk order (object keys ascending).
util::Json redact_at(util::Json value, const std::string& path, std::vector<std::string>& withheld);
// True for a meeting-detection write that arms detection (was not armed, will be) by a caller without the record
// scope.
bool arming_requires_record(std::string_view section, bool was_armed, bool will_be_armed,
                            const std::vector<Scope>& scopes);

}  // namespace config_allowlist

// Whether a meeting-detection value arms automatic recordings: `enabled` and `auto_record_start_enabled` both the
// boolean true.
bool meeting_detection_armed(const util::Json& value);

// The builders of rows 18 and 19.
MethodRoute config_get_route(Method method);
MethodRoute config_put_route(Method method);

}  // namespace corvane::gateway
