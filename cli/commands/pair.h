// `pair`: a client on another computer obtains a bearer token from a desktop application's gateway over the local
// network. It asks for pairing (POST {host}/v1/pair/request), shows the pairing id and the certificate fingerprint
// the gateway reports, polls {host}/v1/pair/{id} every 2 seconds (at most 153 times, a little longer than the
// gateway keeps a request) while the user approves or denies it in the app, then prints the token once and pins
// the gateway's certificate for later commands against that host. The token is kept nowhere.
//
// Pairing talks to `host`, never to `--server`, and sends no Authorization header. A fingerprint given on the
// command line is pinned before the first request, so the self-signed certificate is trusted from the start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/output.h"

namespace corvane::cli::commands::pair {

using Sleeper = std::function<void(std::chrono::seconds)>;

inline constexpr int MAX_POLLS = 153;

// What follows the last "=" (a certificate tool's whole line may be pasted), without ":" or any white space, in
// lower case. The caller checks for 64 hexadecimal digits.
std::string normalize_fingerprint(std::string_view typed);

// The one warning about a status word this client does not know: the status without control characters, cut to
// 64 characters and quoted, or <missing>.
std::string unknown_status_warning(const std::optional<std::string>& status);

// Writes the error in the current mode to standard error.
void fail(const output::OutputFlags& flags, const std::string& message);

// Prints the token (or refuses an approval whose token was already collected) and re-pins `fingerprint`.
int on_approved(const output::OutputFlags& flags, const std::string& host, const std::optional<std::string>& fingerprint,
                const std::optional<std::string>& token);

// One pairing attempt; answers the exit code. `sleep` waits between polls.
int run(const output::OutputFlags& flags, const std::string& host, const std::string& client_name,
        const std::vector<std::string>& scopes, const std::optional<std::string>& fingerprint, std::uint64_t timeout,
        const Sleeper& sleep);

// The entry's split of the --scopes text: at ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> split_scopes(std::string_view text);

}  // namespace corvane::cli::commands::pair
