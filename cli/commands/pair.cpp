#include "commands/pair.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "config/fingerprints.h"
#include "support/text.h"

namespace corvane::cli::commands::pair {
namespace {

using nlohmann::json;

std::optional<std::string> text_field(const json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  const auto found = answer.find(key);
  if (found == answer.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Code point and length at `at` of valid UTF-8 (the answer passed the client's UTF-8 check).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {cp, std::min(length, text.size() - at)};
}

bool is_fingerprint(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

std::string normalize_fingerprint(std::string_view typed) {
  if (const auto equals = typed.rfind('='); equals != std::string_view::npos) typed.remove_prefix(equals + 1);
  std::string out;
  for (char c : support::remove_white_space(typed)) {
    if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string unknown_status_warning(const std::optional<std::string>& status) {
  std::string shown;
  if (!status) {
    shown = "<missing>";
  } else {
    std::string kept;
    std::size_t chars = 0;
    for (std::size_t at = 0; at < status->size() && chars < 64;) {
      const auto [cp, length] = code_point_at(*status, at);
      if (!is_control(cp)) {
        kept.append(*status, at, length);
        ++chars;
      }
      at += length;
    }
    shown.push_back('"');
    for (char c : kept) {
      if (c == '"' || c == '\\') shown += '\\';
      shown.push_back(c);
    }
    shown.push_back('"');
  }
  return "warning: the server sent pairing status " + shown +
         ", which this CLI does not recognise (it may be older than the Corvane app); still waiting for approval";
}

void fail(const output::OutputFlags& flags, const std::string& message) {
  std::cerr << output::format_error(flags, message) << "\n";
}

int on_approved(const output::OutputFlags& flags, const std::string& host, const std::optional<std::string>& fingerprint,
                const std::optional<std::string>& token) {
  if (!token) {
    fail(flags,
         "pairing was approved, but its one-time key was already collected by another request. If you did not run "
         "pair twice, revoke this device in Settings > Integrations and pair again");
    return 1;
  }
  if (flags.json) {
    std::cout << output::compact(json{{"status", "approved"}, {"token", *token}}) << "\n";
  } else if (flags.quiet) {
    std::cout << *token << "\n";
  } else {
    std::cout << "paired. export this token to authenticate future commands against " << host << ":\n"
              << "  export CORVANE_ZYLE_TOKEN=" << *token << "\n"
              << "Turn this device on in Corvane (Settings > Integrations) before using the key.\n";
  }
  std::cout << std::flush;
  if (fingerprint) {
    if (auto saved = cli::config::save_fingerprint(host, *fingerprint); !saved) {
      std::cerr << "warning: the key above is valid, but re-saving the server's certificate fingerprint failed: "
                << saved.error() << "\n";
    }
  }
  return 0;
}

int run(const output::OutputFlags& flags, const std::string& host, const std::string& client_name,
        const std::vector<std::string>& scopes, const std::optional<std::string>& fingerprint, std::uint64_t timeout,
        const Sleeper& sleep) {
  if (fingerprint) {
    const std::string pin = normalize_fingerprint(*fingerprint);
    if (!is_fingerprint(pin)) {
      fail(flags,
           "--fingerprint must be the certificate's SHA-256: 64 hex characters, as shown in Corvane's Pair a device "
           "sheet");
      return 1;
    }
    if (auto saved = cli::config::save_fingerprint(host, pin); !saved) {
      fail(flags, "failed to pre-pin fingerprint: " + saved.error());
      return 1;
    }
  }

  const auto limit = client::timeout_seconds(timeout);
  const auto requested = client::post_json(host + "/v1/pair/request", std::nullopt,
                                           json{{"client_name", client_name}, {"scopes", scopes}}, limit);
  if (!requested) {
    fail(flags, requested.error().text());
    return requested.error().exit_code();
  }
  const auto pairing_id = text_field(*requested, "pairing_id");
  if (!pairing_id) {
    fail(flags, "pairing response missing pairing_id");
    return 1;
  }
  const auto gateway_fingerprint = text_field(*requested, "fingerprint");
  if (!flags.quiet || flags.json) {
    std::cout << "pairing_id: " << *pairing_id << "\n"
              << "fingerprint: "
              << (gateway_fingerprint ? *gateway_fingerprint
                                      : "none (server has no LAN TLS cert configured - HTTPS pinning unavailable)")
              << "\n"
              << "waiting for approval in the Corvane app...\n"
              << std::flush;
  }

  bool warned = false;
  for (int poll = 0; poll < MAX_POLLS; ++poll) {
    const auto answer = client::get_json(host + "/v1/pair/" + *pairing_id, std::nullopt, limit);
    if (!answer) {
      fail(flags, answer.error().text());
      return answer.error().exit_code();
    }
    if (auto token = text_field(*answer, "token"); token && !support::trim(*token).empty()) {
      return on_approved(flags, host, gateway_fingerprint, token);
    }
    const auto status = text_field(*answer, "status");
    if (status == "approved" || status == "active") return on_approved(flags, host, gateway_fingerprint, std::nullopt);
    if (status == "denied" || status == "expired") {
      fail(flags, *status == "denied" ? "pairing request was denied" : "pairing request expired");
      return 1;
    }
    if (status != "pending" && !warned && !flags.quiet) {
      std::cerr << unknown_status_warning(status) << "\n";
      warned = true;
    }
    sleep(std::chrono::seconds(2));
  }
  fail(flags, "timed out waiting for pairing approval");
  return 2;
}

std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const auto piece = support::trim(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace corvane::cli::commands::pair
