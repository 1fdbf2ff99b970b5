/*
 * Finds deep links among command-line arguments, reads the action a link asks for, and shortens
 * links for the log. Finding is a prefix test on cleaned text, while parse_deeplink needs a full
 * URL parse, so a found link may still give no action. The functions share no state and report a
 * mismatch as an empty optional.
 */
#include "shell/deep_links.h"

namespace corvane::shell {

std::optional<std::string> deep_link_in_argument(std::string_view argument) {
  std::string cleaned;
  cleaned.reserve(argument.size());
  // Dropped anywhere in the text, even inside the scheme, so a scheme broken by a newline still
  // matches.
  for (char c : argument)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  std::size_t start = 0;
  while (start < cleaned.size() && static_cast<unsigned char>(cleaned[start]) <= 0x20) ++start;
  cleaned.erase(0, start);
  // The size test must come first: the scheme has 11 characters, so index 11 exists only from 12
  // characters up.
  if (cleaned.size() <= DEEP_LINK_SCHEME.size() || cleaned[DEEP_LINK_SCHEME.size()] != ':') return std::nullopt;
  for (std::size_t k = 0; k < DEEP_LINK_SCHEME.size(); ++k) {
    char c = cleaned[k];
    // Lowers only the copy being compared; the returned link keeps its own case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != DEEP_LINK_SCHEME[k]) return std::nullopt;
  }
  return cleaned;
}

namespace {

// The path as the URL serialises it: the opaque text, or "/" before each segment.
std::string path_text(const util::Url& url) {
  if (url.opaque_path) return url.opaque;
  std::string out;
  for (const auto& segment : url.path) out += "/" + segment;
  return out;
}

}  // namespace

std::optional<DeepLinkAction> parse_deeplink(const util::Url& url) {
  if (url.serialize().size() > DEEP_LINK_MAX_BYTES) return std::nullopt;
  if (url.scheme != DEEP_LINK_SCHEME || !url.host) return std::nullopt;
  std::optional<std::string> segment;
  if (!url.opaque_path) {
    // Empty segments are passed over and later ones ignored, so record//start and record/start/x
    // both give start.
    for (const auto& s : url.path) {
      if (!s.empty()) {
        segment = s;
        break;
      }
    }
  }
  if (*url.host == "record" && segment) {
    if (*segment == "start") return DeepLinkAction{DeepLinkAction::Kind::RecordStart, {}};
    if (*segment == "stop") return DeepLinkAction{DeepLinkAction::Kind::RecordStop, {}};
    return std::nullopt;
  }
  if (*url.host == "meeting" && segment) return DeepLinkAction{DeepLinkAction::Kind::OpenMeeting, *segment};
  return std::nullopt;
}

std::optional<DeepLinkAction> parse_deeplink(std::string_view url) {
  auto parsed = util::parse_url(url);
  if (!parsed) return std::nullopt;
  return parse_deeplink(*parsed);
}

std::vector<std::string> redact_deeplink_args(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (const auto& argument : arguments) {
    auto url = util::parse_url(argument);
    if (url && url->scheme == DEEP_LINK_SCHEME) {
      out.push_back(std::string(DEEP_LINK_SCHEME) + "://" + url->host.value_or("") + path_text(*url));
    } else {
      out.push_back(argument);
    }
  }
  return out;
}

std::vector<std::string> deep_links_in_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  // Starting at 1 skips the program and also makes an empty list yield no links.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (auto link = deep_link_in_argument(arguments[i])) links.push_back(std::move(*link));
  }
  return links;
}

}  // namespace corvane::shell
