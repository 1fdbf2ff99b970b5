/*
 * Parses URLs in the manner of the WHATWG URL Standard and writes them back in normalised form.
 * parse_url cleans the input, then a Parser walks it from left to right: scheme, then authority or
 * file host, then path, query and fragment, storing each in its Url already normalised. Host text
 * goes through parse_host, which chooses between IPv6, opaque hosts, domains and IPv4. A failed
 * parse is an empty optional with no reason given. percent_decode and parse_form_urlencoded can
 * also be used on their own.
 */
#include "util/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>

#include "util/utf8.h"

namespace corvane::util {
namespace {

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Tells whether a byte must be escaped in the given part of a URL. Control characters, DEL and
// bytes above ASCII are escaped in every part. '%' is in no set, so escapes already in the input
// stay as they are and are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return query;
    case EncodeSet::SpecialQuery: return query || c == '\'';
    case EncodeSet::Path: return query || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return query || c == '?' || c == '`' || c == '{' || c == '}' || c == '/' || c == ':' || c == ';' ||
             c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// -1 means no default; it equals no real port, so for such schemes every port number written is
// kept.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

}  // namespace

// A '%' without two hex digits after it stays as text, and decoded output is not scanned again:
// "%2541" gives "%41". The result may hold any bytes, including invalid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits before decoding, so an escaped '&' or '=' stays inside its name or value. "a=b=c&&d"
// gives (a, "b=c") and (d, ""): only the first '=' separates, and empty pieces are skipped. Order
// and duplicates are kept.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view part) {
    std::string spaced(part);
    // Must come before percent-decoding, or a '+' written as %2B would turn into a blank.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return utf8_lossy(percent_decode(spaced));
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(piece), std::string());
      } else {
        pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

namespace {

// --- IPv4 ---------------------------------------------------------------------------------------------------

std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A leading 0x means hex and a leading 0 octal: "0x1F" is 31, "010" is 8, "08" fails. A bare
  // "0x" counts as 0.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Clamping on each digit stops wrap-around on long input; 2^40 times 16 still fits 64 bits,
    // and no part may reach even 2^32.
    if (value > (1ULL << 40)) value = 1ULL << 40;  // already too large for any part
  }
  return value;
}

// Always yields at least one part, even for empty text, so callers may use back() at once. The
// parts are views into the text behind s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a domain must be an IPv4 address: its last label, ignoring one trailing dot, is
// all digits or a 0x number. "foo.1" therefore goes to parse_ipv4 and fails there instead of
// passing as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all bytes the earlier ones leave. "127.1" has two numbers, so the limit
  // is 2^24, and 1 + (127 << 24) prints as 127.0.0.1.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// --- IPv6 ---------------------------------------------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::string_view in) {
  // Pieces are filled from the left; compress remembers the index just after the one "::" allowed,
  // or -1. Brackets are already stripped from in, and the result carries them again.
  std::array<unsigned, 8> address{};
  int piece = 0, compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex, so go back and read them again as decimal. An IPv4 tail takes
      // two pieces, hence at most six before it.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int d = at(p) - '0';
          if (v4 == -1) {
            v4 = d;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + d;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = address[piece] * 0x100 + static_cast<unsigned>(v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = value;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end and leaves zeros in the gap. "1::2" has compress
    // 2 and piece 3, so one swap exchanges address[2] with address[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece before the run has already written its ':', so one more completes "::"; only a run
      // at the start writes both.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char digits[8];
    int n = 0;
    unsigned v = address[i];
    // do-while so that a zero piece still prints "0"; digits come out lowest first and are written
    // in reverse.
    do {
      digits[n++] = kHex[v & 15];
      v >>= 4;
    } while (v);
    while (n > 0) out.push_back(digits[--n]);
    if (i != 7) out += ":";
  }
  return out + "]";
}

// --- Hosts --------------------------------------------------------------------------------------------------

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default: return false;
  }
}

bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Lower-cases plain ASCII names directly and uses ICU only for names with non-ASCII bytes or an
// "xn--" label, whose Punycode must be validated. An empty name or result is a failure.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    std::string lower = ascii_lower(domain);
    bool ace = lower.rfind("xn--", 0) == 0 || lower.find(".xn--") != std::string::npos;
    if (!ace) return lower.empty() ? std::nullopt : std::optional<std::string>(lower);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status),
      &uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // ICU then returns the needed length. status must be reset before the retry, because ICU calls
  // do nothing when handed a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // Length and hyphen rules are not applied to URLs.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

// An opaque host, used for schemes that are not special, keeps its case and its escapes and is
// never read as IPv4. A domain is decoded and mapped first and checked for forbidden characters
// afterwards, so "a%2Fb" is refused.
std::optional<std::string> parse_host(std::string_view text, bool opaque) {
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  if (opaque) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) != '%' && forbidden_host(static_cast<unsigned char>(c)))
        return std::nullopt;
    }
    return encoded(text, EncodeSet::C0);
  }
  std::string domain = utf8_lossy(percent_decode(text));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- Paths --------------------------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}
bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

class Parser {
 public:
  explicit Parser(std::string in) : in_(std::move(in)) {}

  // Can run once per Parser, as it moves url_ out. Special schemes other than file take any number
  // of slashes after the colon, even none, so "http:host" has a host. Other schemes have an
  // authority after "//", a plain path after one "/" and otherwise an opaque path.
  std::optional<Url> run() {
    if (in_.empty() || !is_alpha(in_[0])) return std::nullopt;
    std::size_t i = 0;
    while (i < in_.size() && (is_alpha(in_[i]) || is_digit(in_[i]) || in_[i] == '+' || in_[i] == '-' || in_[i] == '.'))
      ++i;
    if (i >= in_.size() || in_[i] != ':') return std::nullopt;
    url_.scheme = ascii_lower(std::string_view(in_).substr(0, i));
    special_ = url_.is_special();
    p_ = i + 1;
    if (url_.scheme == "file") return file() ? std::optional<Url>(std::move(url_)) : std::nullopt;
    if (special_) {
      while (p_ < in_.size() && (in_[p_] == '/' || in_[p_] == '\\')) ++p_;
      if (!authority()) return std::nullopt;
      path_start();
    } else if (c() == '/') {
      ++p_;
      if (c() == '/') {
        ++p_;
        if (!authority()) return std::nullopt;
        path_start();
      } else {
        path();
      }
    } else {
      opaque_path();
    }
    return std::move(url_);
  }

 private:
  int c() const { return p_ < in_.size() ? static_cast<unsigned char>(in_[p_]) : -1; }
  // A backslash separates only in special schemes, so special_ must be set before this is used.
  bool slash(int ch) const { return ch == '/' || (special_ && ch == '\\'); }

  bool authority() {
    std::size_t end = p_;
    while (end < in_.size() && !slash(static_cast<unsigned char>(in_[end])) && in_[end] != '?' && in_[end] != '#')
      ++end;
    std::string_view auth = std::string_view(in_).substr(p_, end - p_);
    p_ = end;
    // The last '@' ends the user part: "a@b@c" gives the username "a%40b" and the host "c".
    std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      std::size_t colon = info.find(':');
      url_.username = encoded(info.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) url_.password = encoded(info.substr(colon + 1), EncodeSet::Userinfo);
      auth = auth.substr(at + 1);
      if (auth.empty()) return false;
    }
    std::size_t colon = std::string_view::npos;
    bool brackets = false;
    // Finds the port's colon while skipping those inside brackets, so "[::1]:8080" splits after
    // the ']'.
    for (std::size_t k = 0; k < auth.size(); ++k) {
      if (auth[k] == '[') brackets = true;
      if (auth[k] == ']') brackets = false;
      if (auth[k] == ':' && !brackets) {
        colon = k;
        break;
      }
    }
    std::string_view host_text = auth.substr(0, colon);
    if (colon != std::string_view::npos && host_text.empty()) return false;
    if (special_ && host_text.empty()) return false;
    auto host = parse_host(host_text, !special_);
    if (!host) return false;
    url_.host = std::move(*host);
    if (colon != std::string_view::npos) {
      std::string_view port = auth.substr(colon + 1);
      std::uint32_t value = 0;
      for (char ch : port) {
        if (!is_digit(ch)) return false;
        value = value * 10 + static_cast<std::uint32_t>(ch - '0');
        // Tested after each digit, so value cannot overflow however long the port is.
        if (value > 65535) return false;
      }
      // An empty port, or the scheme's own default such as 443 for https, is accepted but not
      // stored, so both spellings serialise alike.
      if (!port.empty() && static_cast<int>(value) != default_port(url_.scheme))
        url_.port = static_cast<std::uint16_t>(value);
    }
    return true;
  }

  // host is set even when empty, so a file URL is written with "//". No port is read here: a colon
  // in the host makes parse_host fail. "localhost" is stored as an empty host.
  bool file() {
    url_.host = "";
    if (slash(c())) {
      ++p_;
      if (slash(c())) {
        ++p_;
        std::size_t end = p_;
        while (end < in_.size() && !slash(static_cast<unsigned char>(in_[end])) && in_[end] != '?' && in_[end] != '#')
          ++end;
        std::string_view buffer = std::string_view(in_).substr(p_, end - p_);
        if (windows_drive_letter(buffer)) {
          path();  // the drive letter is the first segment, not a host
          return true;
        }
        p_ = end;
        if (!buffer.empty()) {
          auto host = parse_host(buffer, false);
          if (!host) return false;
          url_.host = *host == "localhost" ? std::string() : std::move(*host);
        }
        path_start();
        return true;
      }
    }
    path();
    return true;
  }

  // Special URLs get at least one segment, so an empty path is written as "/". Other schemes may
  // end up with no path at all.
  void path_start() {
    if (special_) {
      if (slash(c())) ++p_;
      path();
      return;
    }
    if (c() == '?' || c() == '#') {
      rest(c());
      return;
    }
    if (c() == -1) return;
    if (c() == '/') ++p_;
    path();
  }

  // Expects p_ past any leading slash. Each separator or the end closes a segment; ".." drops the
  // one before it and "." vanishes. When either comes last, an empty segment keeps the trailing
  // slash: "/a/b/.." becomes "/a/".
  void path() {
    std::string buffer;
    while (true) {
      int ch = c();
      if (ch == -1 || slash(ch) || ch == '?' || ch == '#') {
        const bool slash_follows = slash(ch);
        if (double_dot(buffer)) {
          shorten();
          if (!slash_follows) url_.path.emplace_back();
        } else if (single_dot(buffer)) {
          if (!slash_follows) url_.path.emplace_back();
        } else {
          if (url_.scheme == "file" && url_.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
          url_.path.push_back(buffer);
        }
        buffer.clear();
        if (ch == -1) return;
        if (ch == '?' || ch == '#') {
          rest(ch);
          return;
        }
        ++p_;
        continue;
      }
      encode_into(buffer, std::string_view(in_).substr(p_, 1), EncodeSet::Path);
      ++p_;
    }
  }

  // A lone drive letter in a file URL is kept, so ".." cannot climb above "C:". On an empty path
  // nothing happens.
  void shorten() {
    if (url_.scheme == "file" && url_.path.size() == 1 && normalized_drive_letter(url_.path[0])) return;
    if (!url_.path.empty()) url_.path.pop_back();
  }

  void opaque_path() {
    url_.opaque_path = true;
    while (c() != -1 && c() != '?' && c() != '#') {
      encode_into(url_.opaque, std::string_view(in_).substr(p_, 1), EncodeSet::C0);
      ++p_;
    }
    if (c() != -1) rest(c());
  }

  // Query and fragment, starting at "?" or "#".
  void rest(int ch) {
    // The query ends at the first '#'; the fragment takes everything after it, further '#'
    // included. A bare "?" stores an empty query, which serialize still writes.
    ++p_;
    if (ch == '?') {
      std::size_t hash = in_.find('#', p_);
      std::string_view q = std::string_view(in_).substr(p_, hash == std::string::npos ? std::string::npos : hash - p_);
      url_.query = encoded(q, special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
      if (hash == std::string::npos) return;
      p_ = hash + 1;
    }
    url_.fragment = encoded(std::string_view(in_).substr(p_), EncodeSet::Fragment);
  }

  std::string in_;
  std::size_t p_ = 0;
  bool special_ = false;
  Url url_;
};

// Strips control characters and blanks at both ends and removes tabs and line breaks anywhere,
// even inside the scheme. Text that is not valid UTF-8 goes through utf8_lossy before parsing, and
// so before any escaping.
std::string preprocess(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out.push_back(raw[i]);
  }
  return is_valid_utf8(out) ? out : utf8_lossy(out);
}

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += "@";
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  }
  if (opaque_path) {
    out += opaque;
  } else {
    // Without a host, a path starting with an empty segment would print "//" and read back as a
    // host. The "/." avoids this: segments "" and "a" give "/.//a", which parses to the same path.
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path) {
      out += '/';
      out += segment;
    }
  }
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::optional<Url> parse_url(std::string_view input) { return Parser(preprocess(input)).run(); }

}  // namespace corvane::util
