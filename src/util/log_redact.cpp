/*
 * Rewrites text so that folder, host, device, title and credential values leave as tokens, using
 * regular expressions and plain substring replacement. A call site can redact one value directly;
 * hash_and_remember also stores a device name in a process-wide list guarded by a mutex, and
 * sanitize_log_line later replaces that name in the lines it is given. Steps are chained by
 * apply_step: each reads the result of the one before, and an empty optional means nothing
 * changed, so a line without findings need not be copied.
 */
#include "util/log_redact.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "util/hash.h"
#include "util/regex.h"
#include "util/url.h"
#include "util/utf8.h"

namespace corvane::util {
namespace {

// --- Patterns, built once on first use ----------------------------------------------------------------------

const Regex& user_dir_regex() {
  // The name runs to the next slash, backslash or colon, so a folder name with spaces is covered
  // whole: "/home/Ann Lee/x" matches as far as "/home/Ann Lee".
  static const Regex& re = *new Regex(R"re((?i)(?P<root>[\\/]Users|[\\/]home|[A-Z]:[\\/]+Users|/Volumes)(?P<sep>[\\/]+)[^\\/:]+)re");
  return re;
}
const Regex& unc_host_regex() {
  static const Regex& re = *new Regex(R"re((?P<lead>^|[\s:'\x22(])\\\\(?P<host>[^\\/\s?.][^\\/\s]*))re");
  return re;
}
const Regex& unc_verbatim_host_regex() {
  // Covers the \\?\UNC\server form, which the previous pattern leaves alone; the prefix is kept
  // and only the server part is replaced.
  static const Regex& re = *new Regex(R"re((?i)(?P<lead>\\\\\?\\UNC\\)[^\\/\s]+)re");
  return re;
}
const Regex& meeting_folder_regex() {
  // The title cannot cross a slash, so "/rec/Standup_2024-01-02_10-30" gives the title "Standup".
  // It needs at least one character: a name made of the stamp alone does not match and has no
  // title to hide.
  static const Regex& re = *new Regex(R"re((?P<lead>[\\/])(?P<title>[^\\/]+)_(?P<ts>\d{4}-\d{2}-\d{2}_\d{2}-\d{2}))re");
  return re;
}
const Regex& url_regex() {
  static const Regex& re = *new Regex(R"re(https?://[^\s)\x22'<>`]+)re");
  return re;
}
const Regex& userinfo_regex() {
  static const Regex& re = *new Regex(R"re([^\s/@]+@)re");
  return re;
}
const Regex& secret_api_key_regex() {
  // The lookbehind keeps identifiers such as task_identifier readable, because their "sk_" follows
  // a letter.
  static const Regex& re = *new Regex(R"re((?:sk-|(?<![A-Za-z0-9_])sk_)[A-Za-z0-9_-]{8,})re");
  return re;
}
const Regex& secret_bearer_regex() {
  static const Regex& re = *new Regex(R"re(Bearer\s+[A-Za-z0-9._-]+)re");
  return re;
}
const Regex& secret_long_run_regex() {
  static const Regex& re = *new Regex(R"re([A-Za-z0-9]{32,})re");
  return re;
}

// Credentials removed by the per-line pass of the log formatter, beyond the paths and device names: a token in
// a library's debug line (an HTTP client printing its request, a URL with a key in it) must not reach the log.
const Regex& cred_userinfo_regex() {
  // The run before "@" is greedy but stops at a slash, "?" or "#". A password that itself contains
  // "@" is therefore covered, while an "@" in the path or query is not mistaken for user
  // information.
  static const Regex& re = *new Regex(R"re((?i)\b(?P<scheme>[a-z][a-z0-9+.\-]*://)[^\s/?#]*@)re");
  return re;
}
const Regex& cred_query_regex() {
  // A prefix before the secret word must end in "_", "." or "-": "?access_token=abc&x=1" matches
  // up to the "&", while "?monkey=1" does not match.
  static const Regex& re = *new Regex(R"re((?i)(?P<name>[?&;](?:[a-z0-9_.\-]*[_.\-])?(?:api[_\-]?key|key|token|secret|password|passwd|pwd|pass|signature|sig|auth|code|credential|session|jwt)=)[^&#\s\x22',]+)re");
  return re;
}
const Regex& cred_auth_header_regex() {
  // The optional scheme word is matched together with the credential. Without it, "Authorization:
  // Basic abc" would match only as far as "Basic" and leave "abc" in the text.
  static const Regex& re = *new Regex(R"re((?i)(?P<name>\b(?:proxy-)?authorization\x22?\s*[:=]\s*\x22?)(?:(?:basic|bearer|digest|token|negotiate)\s+)?[^\s\x22',;]+)re");
  return re;
}
// A value after a key-like label ("key=", "token:", "client_secret", "x-api-key", "password"), bare or quoted,
// whatever its shape; group `quote` keeps an opening quote so the closing one still pairs with it.
const Regex& cred_key_field_regex() {
  // A bare value ends at whitespace, a quoted one at the next quote, so quoted values may hold
  // spaces. The lookaheads skip values that already carry a marker, which lets this pattern run
  // after the others without rewriting their results.
  static const Regex& re = *new Regex(R"re((?i)(?P<name>\b(?:[a-z0-9]+[_\-])*(?:api[\-_]?key|key|token|secret|password|passwd)[\x22']?\s*[:=]\s*)(?:(?P<quote>[\x22'])(?!\[redacted\])[^\x22'\n]*|(?!\[redacted\]|<redacted>)[^\s\x22',;&]+))re");
  return re;
}

constexpr std::string_view kRedacted = "[redacted]";
// Sanitizing a line may search it for each remembered name, so this limit also bounds the work per
// line.
constexpr std::size_t kMaxRememberedNames = 256;

// --- Remembered device names --------------------------------------------------------------------------------

struct RememberedNames {
  // Guards both containers, which are changed together: a name is in `order` exactly when it is in
  // `members`.
  std::mutex mutex;
  std::vector<std::string> order;  // insertion order: the tie-break of equal-length names
  std::unordered_set<std::string> members;
};

// Patterns and the remembered set are never destroyed: threads may still log while the process exits.
RememberedNames& remembered() {
  static RememberedNames& names = *new RememberedNames();
  return names;
}

// Equal names give equal tokens, so lines about one device can still be matched up. The hash is
// padded with zeros: 0x1a2b gives "dev#00001a2b".
std::string device_token(std::string_view name) { return fmt::format("dev#{:08x}", fnv1a_32(name)); }

// --- Helpers ------------------------------------------------------------------------------------------------

// Regular expressions need valid UTF-8; invalid bytes become U+FFFD as in a lossy conversion.
struct Utf8Subject {
  explicit Utf8Subject(std::string_view text) {
    if (is_valid_utf8(text)) {
      // Valid text is only borrowed, so the caller's bytes must outlive this object.
      view = text;
    } else {
      owned = utf8_lossy(text);
      // The view now points into this object's own string. Use the subject where it was built,
      // since a copy's view would still refer to the first object's buffer.
      view = owned;
      converted = true;
    }
  }
  std::string owned;
  std::string_view view;
  bool converted = false;
};

// Runs one optional-producing step over the current text, keeping the latest owned result.
template <class Step>
void apply_step(std::optional<std::string>& out, std::string_view original, Step step) {
  // The step reads the old string through this view and returns a separate one, so `out` is
  // replaced only after the reading is done.
  std::string_view current = out ? std::string_view(*out) : original;
  if (auto next = step(current)) out = std::move(*next);
}

// The stamp must be followed by something that can end a folder name. "_10-30/audio" and "_10-30)"
// are accepted; "_10-305" and "_10-30_copy" are not.
bool accepted_after_meeting_folder(std::string_view text, std::size_t end) {
  if (end >= text.size()) return true;
  std::size_t pos = end;
  char32_t next = utf8_next(text, pos);
  if (is_unicode_whitespace(next)) return true;
  switch (next) {
    case '"': case '\'': case ')': case ',': case '/': case ':': case ';': case '\\': case ']': return true;
    // A full stop counts only when it ends the text or comes before whitespace, so "10-30. Done"
    // is accepted and "10-30.wav" is refused.
    case '.': {
      if (pos >= text.size()) return true;
      std::size_t after = pos;
      return is_unicode_whitespace(utf8_next(text, after));
    }
    default: return false;
  }
}

// Loops by hand because a match may be turned down for what follows it. `copied` is the end of the
// input already written out, so a match that is skipped gets copied with the gap before the next
// replacement, or with the tail.
std::optional<std::string> meeting_folder_pass(std::string_view text) {
  const Regex& re = meeting_folder_regex();
  static const int lead = re.group_number("lead"), title = re.group_number("title"), ts = re.group_number("ts");
  std::optional<std::string> out;
  std::size_t copied = 0, pos = 0;
  while (auto m = re.find(text, pos)) {
    // Moves on before the test below, so a skipped match is not found again and the loop ends.
    pos = m->end();
    std::string_view t = m->group(title);
    // A title that is already a token stays. Otherwise "<title:7 chars>" would be counted as a
    // title and become "<title:15 chars>" on a second pass.
    if (t.starts_with("<title:") || !accepted_after_meeting_folder(text, m->end())) continue;
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, m->start() - copied));
    out->append(m->group(lead));
    out->append(title_token(t));
    out->push_back('_');
    out->append(m->group(ts));
    copied = m->end();
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// The four path passes; an empty result when none of them changed anything.
std::optional<std::string> path_passes(std::string_view text) {
  std::optional<std::string> out;
  apply_step(out, text, [](std::string_view t) {
    const Regex& re = user_dir_regex();
    static const int root = re.group_number("root"), sep = re.group_number("sep");
    return re.replace_all(t, [&](const Regex::Match& m) {
      std::string_view r = m.group(root);
      // The pattern ignores case, so the root is compared the same way: "/volumes/Backup" gives
      // "/volumes/<volume>". The separators are kept as found, and "/home//ann" becomes
      // "/home//<user>".
      return std::string(r) + std::string(m.group(sep)) + (ascii_iequals(r, "/Volumes") ? "<volume>" : "<user>");
    });
  });
  apply_step(out, text, [](std::string_view t) {
    const Regex& re = unc_host_regex();
    static const int lead = re.group_number("lead");
    return re.replace_all(t, [&](const Regex::Match& m) { return std::string(m.group(lead)) + "\\\\<host>"; });
  });
  apply_step(out, text, [](std::string_view t) {
    const Regex& re = unc_verbatim_host_regex();
    static const int lead = re.group_number("lead");
    return re.replace_all(t, [&](const Regex::Match& m) { return std::string(m.group(lead)) + "<host>"; });
  });
  apply_step(out, text, meeting_folder_pass);
  return out;
}

// Changes ASCII letters only and does not depend on the locale; bytes of multi-byte characters
// pass through unchanged.
inline char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive search for a lower-case ASCII word; called on every log line, so kept inline and cheap.
bool icontains(std::string_view text, std::string_view lower_needle) {
  const std::size_t n = lower_needle.size();
  // Answers for an empty needle (found) and for one longer than the text (not found). The second
  // case must not reach the loop, where text.size() - n would wrap around.
  if (n == 0 || n > text.size()) return n == 0;
  const char first = lower_needle[0];
  for (std::size_t i = 0, last = text.size() - n; i <= last; ++i) {
    if (lower_ascii(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < n && lower_ascii(text[i + k]) == lower_needle[k]) ++k;
    if (k == n) return true;
  }
  return false;
}

// A run of one case of hex digits only: a checksum or digest that lines show on purpose.
bool hex_digest_like(std::string_view run) {
  // Digits leave both flags standing, "a" to "f" clears `upper` and "A" to "F" clears `lower`. A
  // run of digits alone therefore counts as a digest, and one mixing "a" with "B" does not.
  bool lower = true, upper = true;
  for (char c : run) {
    bool digit = c >= '0' && c <= '9';
    lower = lower && (digit || (c >= 'a' && c <= 'f'));
    upper = upper && (digit || (c >= 'A' && c <= 'F'));
  }
  return lower || upper;
}

std::optional<std::string> replace_keeping_name(const Regex& re, std::string_view text, std::string_view marker) {
  // Looked up on each call, because the number belongs to whichever pattern was passed in; a
  // static would keep the first pattern's number.
  const int name = re.group_number("name");
  return re.replace_all(text, [&](const Regex::Match& m) {
    return std::string(m.group(static_cast<std::size_t>(name))) + std::string(marker);
  });
}

std::optional<std::string> redact_key_fields(std::string_view text) {
  const Regex& re = cred_key_field_regex();
  static const int name = re.group_number("name");
  static const int quote = re.group_number("quote");
  return re.replace_all(text, [&](const Regex::Match& m) {
    // The closing quote lies outside the match and stays in the text, so the opening one is
    // written back: token="abc" becomes token="[redacted]".
    return std::string(m.group(static_cast<std::size_t>(name))) + std::string(m.group(static_cast<std::size_t>(quote))) +
           std::string(kRedacted);
  });
}

bool has_key_label(std::string_view text) {
  // Each label in cred_key_field_regex contains one of these words ("passw" covers both password
  // and passwd). A label added to the pattern needs a matching word here, or the pattern will not
  // run for it.
  return icontains(text, "key") || icontains(text, "token") || icontains(text, "secret") || icontains(text, "passw");
}

// Credentials in a log line; an empty result when there are none. Cheap byte checks come first so that an
// ordinary line runs no pattern at all.
std::optional<std::string> credential_pass(std::string_view text) {
  // One pass over the bytes notes the punctuation the patterns need and the longest letter-digit run.
  bool at = false, eq = false, colon = false, sep = false, hyphen = false;
  std::size_t run = 0, longest = 0;
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A byte that is not an ASCII letter or digit restarts the count, so `longest` measures the
    // same runs as secret_long_run_regex.
    run = alnum ? run + 1 : 0;
    if (run > longest) longest = run;
    switch (c) {
      case '@': at = true; break;
      case '=': eq = true; break;
      case ':': colon = true; break;
      case '?': case '&': case ';': sep = true; break;
      case '-': hyphen = true; break;
      default: break;
    }
  }
  // Each flag is a condition its pattern cannot match without, so a false flag skips that pattern
  // without losing a finding. The byte flags are tested first to spare the substring searches.
  const bool scheme_at = at && colon && text.find("://") != std::string_view::npos;
  const bool query = eq && sep;
  const bool auth = (colon || eq) && icontains(text, "authorization");
  const bool field = (colon || eq) && has_key_label(text);
  const bool bearer = text.find("Bearer") != std::string_view::npos;
  const bool sk = (hyphen && text.find("sk-") != std::string_view::npos) || text.find("sk_") != std::string_view::npos;
  // Must stay equal to the minimum length in secret_long_run_regex; a higher number here would
  // skip runs the pattern matches.
  const bool long_run = longest >= 32;
  if (!(scheme_at || query || auth || field || bearer || sk || long_run)) return std::nullopt;

  Utf8Subject subject(text);
  std::optional<std::string> out;
  // Converted text is already a change, so it becomes the result even if no pattern matches.
  if (subject.converted) out = subject.owned;
  const std::string_view base = subject.view;
  if (scheme_at) {
    apply_step(out, base, [](std::string_view t) {
      const Regex& re = cred_userinfo_regex();
      static const int scheme = re.group_number("scheme");
      return re.replace_all(t, [&](const Regex::Match& m) { return std::string(m.group(scheme)); });
    });
  }
  // Runs before the key-field step, which then sees the marker and leaves it: "?token=abc&x=1"
  // becomes "?token=<redacted>&x=1" here and stays so.
  if (query) apply_step(out, base, [](std::string_view t) { return replace_keeping_name(cred_query_regex(), t, "<redacted>"); });
  if (auth) apply_step(out, base, [](std::string_view t) { return replace_keeping_name(cred_auth_header_regex(), t, kRedacted); });
  if (field) apply_step(out, base, redact_key_fields);
  if (bearer) apply_step(out, base, [](std::string_view t) { return secret_bearer_regex().replace_all(t, kRedacted); });
  if (sk) apply_step(out, base, [](std::string_view t) { return secret_api_key_regex().replace_all(t, kRedacted); });
  if (long_run) {
    apply_step(out, base, [](std::string_view t) {
      bool changed = false;
      auto result = secret_long_run_regex().replace_all(t, [&](const Regex::Match& m) {
        std::string_view run = m.group(0);
        // The digest is put back as it was, and `changed` stays false, so a line holding only
        // checksums is reported as unchanged.
        if (hex_digest_like(run)) return std::string(run);
        changed = true;
        return std::string(kRedacted);
      });
      return changed ? result : std::nullopt;
    });
  }
  return out;
}

void replace_all_literal(std::string& text, std::string_view needle, std::string_view replacement) {
  // An empty needle is found at every position, and the loop below would never end.
  if (needle.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), replacement);
    // Continues after the inserted text, so a replacement that contains the needle is not replaced
    // again.
    pos += replacement.size();
  }
}

}  // namespace

std::string hash_and_remember(std::string_view name) {
  // The length is in bytes. A short name such as "Mic" would, if remembered, also be replaced
  // inside words like "Microphone".
  if (name.size() > 4) {
    RememberedNames& names = remembered();
    std::lock_guard lock(names.mutex);
    // Once the list is full, a new name still gets its token but is not remembered; names stored
    // earlier keep being replaced.
    if (names.order.size() < kMaxRememberedNames) {
      auto [it, inserted] = names.members.emplace(name);
      if (inserted) names.order.push_back(*it);
    }
  }
  // The token depends on the name alone, so it is built after the lock is released and is the same
  // whether or not the name was stored.
  return device_token(name);
}

std::string title_token(std::string_view title) { return fmt::format("<title:{} chars>", utf8_scalar_count(title)); }

// The overloads for std::string and const char* are needed: either argument converts equally well
// to a string_view and to an optional string, and the call would be ambiguous. A char pointer must
// not be null, since its length is read from it.
std::string redact_device(std::string_view name) { return hash_and_remember(name); }
std::string redact_device(const std::string& name) { return hash_and_remember(name); }
std::string redact_device(const char* name) { return hash_and_remember(name); }
std::string redact_device(const std::optional<std::string>& name) { return redact_with(name, hash_and_remember); }
std::string redact_device(const std::vector<std::string>& names) { return redact_with(names, hash_and_remember); }
std::string redact_title(std::string_view title) { return title_token(title); }
std::string redact_title(const std::string& title) { return title_token(title); }
std::string redact_title(const char* title) { return title_token(title); }
std::string redact_title(const std::optional<std::string>& title) { return redact_with(title, title_token); }
std::string redact_title(const std::vector<std::string>& titles) { return redact_with(titles, title_token); }

std::string redact_with(const std::optional<std::string>& value, const RedactTransform& transform) {
  if (!value) return "None";
  return "Some(" + transform(*value) + ")";
}

std::string redact_with(const std::vector<std::string>& values, const RedactTransform& transform) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += transform(values[i]);
  }
  return out + "]";
}

std::string redact_path(const std::filesystem::path& path) { return redact_paths_in_text(utf8_lossy(path.native())); }

std::string redact_paths_in_text(std::string_view text) {
  Utf8Subject subject(text);
  auto out = path_passes(subject.view);
  return out ? std::move(*out) : std::string(subject.view);
}

std::string redact_url(std::string_view url) {
  if (auto parsed = parse_url(url)) {
    // A URL with nothing to remove is returned exactly as given instead of being serialized again.
    if (parsed->username.empty() && parsed->password.empty() && !parsed->query && !parsed->fragment) {
      return std::string(url);
    }
    const bool had_query = parsed->query.has_value();
    parsed->username.clear();
    parsed->password.clear();
    parsed->query.reset();
    parsed->fragment.reset();
    std::string out = parsed->serialize();
    if (had_query) out += "?<redacted>";
    return out;
  }
  Utf8Subject subject(url);
  // Text that does not parse is handled by pattern. User information goes first, then the rest is
  // cut after the first "?" or "#", so "ann@host/a#b" becomes "host/a#<redacted>".
  auto stripped = userinfo_regex().replace_all(subject.view, "");
  std::string out = stripped ? std::move(*stripped) : std::string(subject.view);
  std::size_t cut = out.find_first_of("?#");
  if (cut != std::string::npos) {
    out.resize(cut + 1);
    out += "<redacted>";
  }
  return out;
}

std::string redact_urls_in_text(std::string_view text) {
  Utf8Subject subject(text);
  auto out = url_regex().replace_all(subject.view, [](const Regex::Match& m) {
    // Punctuation that ends a sentence or a list follows the URL rather than belonging to its query.
    std::string_view url = m.group(0);
    std::size_t end = url.size();
    while (end > 0 && std::string_view(",.;:!").find(url[end - 1]) != std::string_view::npos) --end;
    return redact_url(url.substr(0, end)) + std::string(url.substr(end));
  });
  return out ? std::move(*out) : std::string(subject.view);
}

std::string redact_secrets(std::string_view text) {
  Utf8Subject subject(text);
  std::optional<std::string> out;
  apply_step(out, subject.view, [](std::string_view t) { return secret_api_key_regex().replace_all(t, kRedacted); });
  apply_step(out, subject.view, [](std::string_view t) { return secret_bearer_regex().replace_all(t, kRedacted); });
  // Unlike credential_pass, this replaces checksums too: no exception is made for hex digits.
  apply_step(out, subject.view, [](std::string_view t) { return secret_long_run_regex().replace_all(t, kRedacted); });
  if (has_key_label(subject.view)) apply_step(out, subject.view, redact_key_fields);
  return out ? std::move(*out) : std::string(subject.view);
}

std::optional<std::string> sanitize_log_line(std::string_view line) {
  std::optional<std::string> out;
  {
    RememberedNames& names = remembered();
    // The path passes run under the lock on purpose: they take no lock themselves.
    std::lock_guard lock(names.mutex);
    // The line is tested before anything is copied, so a line without names costs only the
    // searches.
    const bool any_name = std::any_of(names.order.begin(), names.order.end(),
                                      [&](const std::string& n) { return line.find(n) != std::string_view::npos; });
    if (any_name) {
      std::string text = redact_paths_in_text(line);
      std::vector<const std::string*> present;
      // Searched again in the rewritten text, since a name may have disappeared together with a
      // folder name. The pointers stay valid because the lock is held until they are no longer
      // used.
      for (const auto& n : names.order) {
        if (text.find(n) != std::string::npos) present.push_back(&n);
      }
      // Longer names go first. With "USB Mic" and "USB Mic Pro" remembered, replacing the short
      // one first would leave "Pro" behind its token.
      std::stable_sort(present.begin(), present.end(),
                       [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
      for (const std::string* n : present) replace_all_literal(text, *n, device_token(*n));
      out = std::move(text);
    } else if (std::any_of(line.begin(), line.end(), [](char c) { return c == '/' || c == '\\'; })) {
      // The path patterns all need a slash or backslash, so other lines skip them.
      Utf8Subject subject(line);
      out = path_passes(subject.view);
      if (!out && subject.converted) out = std::move(subject.owned);
    }
  }
  // Runs after the lock is released, on the rewritten text if there is one and otherwise on the
  // line itself.
  apply_step(out, line, credential_pass);
  // A replacement can reproduce its input: "/Users/<user>" matches again and yields the same text.
  // Comparing here keeps the promise that an empty result means no change.
  if (out && *out == line) return std::nullopt;
  return out;
}

std::optional<std::string> neutral_log_terms(std::string_view text) {
  if (text.find("analytics") == std::string_view::npos && text.find("Analytics") == std::string_view::npos &&
      text.find("ANALYTICS") == std::string_view::npos) {
    return std::nullopt;
  }
  std::string out(text);
  replace_all_literal(out, "analytics", "metrics");
  replace_all_literal(out, "Analytics", "Metrics");
  replace_all_literal(out, "ANALYTICS", "METRICS");
  return out;
}

std::tuple<std::string, std::string, std::string> neutral_log_parts(std::string_view target, std::string_view file,
                                                                    std::string_view message) {
  auto rewrite = [](std::string_view t) {
    auto r = neutral_log_terms(t);
    return r ? std::move(*r) : std::string(t);
  };
  // Tests the target as given; the rewritten one would read "::metrics" and no longer match.
  std::string msg = target.find("::analytics") != std::string_view::npos ? rewrite(message) : std::string(message);
  return {rewrite(target), rewrite(file), std::move(msg)};
}

}  // namespace corvane::util
