// `doctor`: the client's self-diagnosis. It lists, one verdict each, what the client would use to reach the
// gateway (address, token file, resolved token), whether the gateway answers, whether its version matches this
// client's, whether it accepts the token and how long the credential stays valid. It changes nothing and never
// stops at a failure: every check that applies runs; the exit code is 1 only when a check failed outright (a token
// file path that is not a regular file or cannot be examined, a credential the gateway refuses).
//
// Also here, shared with the waits: the two-line hint for a gateway that is off or refuses this client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client_error.h"
#include "commands/client_context.h"
#include "output/output.h"

namespace corvane::cli::commands::doctor {

// Connect: "the local API is not listening"; AccessDenied: "refused (HTTP {status}): {message}"; each followed by a
// line break and "turn the API on - and allow this app - in Corvane > Settings > Apps & scripts". Nothing for the
// other kinds (the caller then writes "not reachable: {}").
std::optional<std::string> refused_while_off_message(const client::ClientError& error);

enum class CheckStatus { Pass, Warn, Fail };

struct Check {
  std::string name;
  CheckStatus status = CheckStatus::Pass;
  std::string detail;  // may hold a line break
};

// "PASS", "WARN", "FAIL".
std::string_view status_label(CheckStatus status);

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar (negative before it).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// Seconds since the epoch of a "YYYY-MM-DDTHH:MM:SS…" text read from fixed byte positions as UTC; anything after
// the seconds is ignored. Nothing when it is shorter than 19 bytes, a field is not a (signed) decimal integer, a
// cut splits a character, or the month or day is out of range.
std::optional<std::int64_t> parse_expires_at(std::string_view text);

// The credential verdict: the built-in key when the token equals the default token file's content (both trimmed),
// else the expiry of an accepted whoami answer measured against `now` (seconds since the epoch); nothing otherwise.
std::optional<Check> credential_check(const std::optional<std::string>& token,
                                      const std::optional<std::string>& token_file_content,
                                      const std::optional<nlohmann::json>& whoami, std::int64_t now);

// All checks in order; `now` is only read for the credential's expiry.
std::vector<Check> run_checks(const ClientContext& context, std::int64_t now);

// Runs the checks against the system clock, prints them in the current mode, answers 0 or 1.
int run(const ClientContext& context, const output::OutputFlags& flags);

}  // namespace corvane::cli::commands::doctor
