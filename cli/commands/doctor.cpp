/*
 * Diagnoses the client's path to the gateway and prints the verdicts as JSON or aligned lines. run
 * supplies the clock and derives the exit code, while run_checks collects the verdicts in display
 * order. Later checks depend on earlier answers: whoami is asked only with a token and after
 * /health succeeded, and its answer feeds the expiry part of credential_check. A check that has
 * nothing to say adds no entry, so the length of the list varies. Warnings leave the exit code at
 * 0.
 */
#include "commands/doctor.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iostream>

#include "client/client.h"
#include "config/config.h"
#include "support/text.h"

#ifndef CORVANE_CLI_VERSION
#error "CORVANE_CLI_VERSION must be defined by the build"
#endif

namespace corvane::cli::commands::doctor {
namespace {

using nlohmann::json;

constexpr const char* SETTINGS_PLACE = "Corvane > Settings > Apps & scripts";
constexpr const char* ALLOW_SWITCH = "Allow the Corvane CLI on this computer";
// In seconds, 14 × 86,400; remaining time up to and including this limit is a warning.
constexpr std::int64_t FOURTEEN_DAYS = 1'209'600;

Check make(std::string name, CheckStatus status, std::string detail) {
  return Check{std::move(name), status, std::move(detail)};
}

Check token_file_check(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISREG(info.st_mode)) return make("token_file", CheckStatus::Pass, "present at " + path.string());
    return make("token_file", CheckStatus::Fail, path.string() + " exists but is not a regular file");
  }
  // A missing file is only a warning, since the token may come from another source. Other errors,
  // such as a directory that may not be searched, fail the check and so turn the exit code to 1.
  if (errno == ENOENT) {
    return make("token_file", CheckStatus::Warn,
                "not found at " + path.string() + " (is the app running with Integrations enabled?)");
  }
  return make("token_file", CheckStatus::Fail, "cannot read " + path.string() + ": " + std::strerror(errno));
}

// A field of the timestamp: a decimal integer that may start with a sign, filling its whole cut.
std::optional<std::int64_t> field(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t start = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    start = 1;
  }
  // from_chars accepts a minus sign of its own, so a digit is demanded right after the sign;
  // otherwise "--5" would parse as 5. A lone sign is refused here too.
  if (start == text.size() || text[start] < '0' || text[start] > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto* first = text.data() + start;
  const auto* last = text.data() + text.size();
  auto [end, error] = std::from_chars(first, last, value);
  // The number must fill the cut: "1:" stops at the colon and is refused.
  if (error != std::errc{} || end != last) return std::nullopt;
  return negative ? -value : value;
}

// UTF-8 bytes of the form 10xxxxxx continue a character started earlier. In "é" (C3 A9) the second
// byte matches, as A9 & C0 is 80.
bool continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> refused_while_off_message(const client::ClientError& error) {
  std::string reason;
  switch (error.kind) {
    case client::ClientError::Kind::Connect:
      reason = "the local API is not listening";
      break;
    case client::ClientError::Kind::AccessDenied:
      reason = "refused (HTTP " + std::to_string(error.status) + "): " + error.message;
      break;
    default:
      return std::nullopt;
  }
  return reason + "\nturn the API on - and allow this app - in " + SETTINGS_PLACE;
}

std::string_view status_label(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass:
      return "PASS";
    case CheckStatus::Warn:
      return "WARN";
    case CheckStatus::Fail:
      return "FAIL";
  }
  // Reached only by a value outside the three enumerators, which an enum class can hold through a
  // cast.
  return "FAIL";
}

// Counts years from March so that the leap day falls last and needs no special case, then splits
// them into 400-year eras of 146,097 days. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and
// doe 135,080; 4 × 146,097 + 135,080 - 719,468 is 0.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted first to round down: y -1 gives
  // era -1 and yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

// The separators between the cuts are not examined, so a space may replace the T.
// "2024-01-01T00:00:00Z" yields 19,723 days, hence 1,704,067,200 seconds.
std::optional<std::int64_t> parse_expires_at(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  struct Cut {
    std::size_t from, length;
  };
  static constexpr Cut CUTS[] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
  std::int64_t values[6] = {};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto [from, length] = CUTS[i];
    // The last cut ends at 19, which is one past the final byte of a 19-byte text; hence the size
    // test before that byte is read.
    const std::size_t end = from + length;
    // Both ends of a cut must sit on a character boundary.
    if (continuation_byte(static_cast<unsigned char>(text[from])) ||
        (end < text.size() && continuation_byte(static_cast<unsigned char>(text[end])))) {
      return std::nullopt;
    }
    auto value = field(text.substr(from, length));
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  const auto [year, month, day, hour, minute, second] = values;
  // days_from_civil folds months modulo 12 and would take month 15 for March of the same year, so
  // the range is enforced before the call.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return days_from_civil(year, month, day) * 86'400 + hour * 3'600 + minute * 60 + second;
}

std::optional<Check> credential_check(const std::optional<std::string>& token,
                                      const std::optional<std::string>& token_file_content,
                                      const std::optional<json>& whoami, std::int64_t now) {
  if (token) {
    const auto trimmed = support::trim(*token);
    // A blank token never counts as the built-in key, even beside a blank file. A match ends the
    // check here, whatever expiry whoami reported.
    if (!trimmed.empty() && token_file_content && support::trim(*token_file_content) == trimmed) {
      return make("credential", CheckStatus::Pass,
                  std::string("built-in CLI key, governed by the allow switch (\"") + ALLOW_SWITCH + "\")");
    }
  }
  if (!whoami || !whoami->is_object()) return std::nullopt;
  const auto found = whoami->find("expires_at");
  if (found == whoami->end() || !found->is_string()) return std::nullopt;
  const std::string text = found->get<std::string>();
  const auto expiry = parse_expires_at(text);
  if (!expiry) return std::nullopt;
  const std::int64_t remaining = *expiry - now;
  // An expiry equal to the current second already counts as expired.
  if (remaining < 1) return make("credential", CheckStatus::Warn, "credential expired at " + text);
  if (remaining > FOURTEEN_DAYS) return make("credential", CheckStatus::Pass, "credential valid until " + text);
  // The division rounds down, so the last day shows 0: 86,399 seconds left read "0 day(s)",
  // exactly 1,209,600 read "14 day(s)".
  return make("credential", CheckStatus::Warn,
              "credential expires in " + std::to_string(remaining / 86'400) + " day(s), at " + text);
}

std::vector<Check> run_checks(const ClientContext& context, std::int64_t now) {
  std::vector<Check> checks;
  checks.push_back(make("server_url", CheckStatus::Pass, context.server));
  const auto token_path = cli::config::token_file_path();
  checks.push_back(token_file_check(token_path));
  checks.push_back(context.token ? make("token_resolved", CheckStatus::Pass, "a bearer token resolved")
                                 : make("token_resolved", CheckStatus::Warn, "no bearer token resolved"));

  // The limit applies to each request separately, so with 10 seconds the two calls may take about
  // 20 together.
  const auto timeout = client::timeout_seconds(context.timeout);
  const auto health = client::get_json(context.server + "/health", context.token, timeout);
  if (health) {
    checks.push_back(make("gateway_reachable", CheckStatus::Pass, "responded to /health"));
    const std::string mine = CORVANE_CLI_VERSION;
    if (health->is_object()) {
      const auto version = health->find("version");
      // The versions are compared as exact text, without ordering, so an older and a newer gateway
      // give the same warning. A missing or non-text version adds no entry.
      if (version != health->end() && version->is_string() && version->get<std::string>() != mine) {
        checks.push_back(make("version_skew", CheckStatus::Warn,
                              "CLI is " + mine + ", gateway is " + version->get<std::string>() +
                                  "; update the corvane-zyle binary if commands misbehave"));
      }
    }
  } else {
    // A timeout or a status such as 500 has no hint and falls back to the error's own text, "not
    // reachable: request timed out" for instance. This stays a warning, so an absent gateway alone
    // does not change the exit code.
    auto hint = refused_while_off_message(health.error());
    checks.push_back(make("gateway_reachable", CheckStatus::Warn,
                          hint ? *hint : "not reachable: " + health.error().text()));
  }

  std::optional<json> whoami;
  if (context.token && health) {
    auto answer = client::get_json(context.server + "/v1/whoami", context.token, timeout);
    if (answer) {
      checks.push_back(make("token_valid", CheckStatus::Pass, "the gateway accepted this credential"));
      whoami = std::move(*answer);
    } else if (answer.error().kind == client::ClientError::Kind::AccessDenied) {
      checks.push_back(make("token_valid", CheckStatus::Fail,
                            "the gateway refused this credential (HTTP " + std::to_string(answer.error().status) +
                                "): " + answer.error().message + "\nturn \"" + ALLOW_SWITCH + "\" on in " +
                                SETTINGS_PLACE));
    }
  }
  // The file is read for the built-in-key comparison whatever source the token came from.
  if (auto credential = credential_check(context.token, cli::config::read_token_file(token_path), whoami, now)) {
    checks.push_back(std::move(*credential));
  }
  return checks;
}

int run(const ClientContext& context, const output::OutputFlags& flags) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // A system clock set before 1970 is treated as the epoch itself.
  const auto checks = run_checks(context, since_epoch < 0 ? 0 : since_epoch);
  bool ok = true;
  for (const auto& check : checks) ok = ok && check.status != CheckStatus::Fail;

  if (flags.json) {
    // Starts as an explicit array, because a default JSON value is null.
    json list = json::array();
    for (const auto& check : checks) {
      list.push_back({{"detail", check.detail}, {"name", check.name}, {"status", status_label(check.status)}});
    }
    std::cout << output::compact(json{{"checks", list}, {"ok", ok}}) << "\n";
  } else if (!flags.quiet) {
    for (const auto& check : checks) {
      std::string line(status_label(check.status));
      // The four-letter label is padded to five and the name to 18, so details start at column 26
      // of each entry's first line.
      line.resize(5, ' ');
      line += ' ' + check.name;
      // The guard keeps the unsigned subtraction from wrapping to a huge count for a name longer
      // than 18.
      if (check.name.size() < 18) line.append(18 - check.name.size(), ' ');
      std::cout << line << ' ' << check.detail << "\n";
    }
  }
  std::cout << std::flush;
  // The verdict reaches the caller through the exit code even when --quiet suppressed the lines.
  return ok ? 0 : 1;
}

}  // namespace corvane::cli::commands::doctor
