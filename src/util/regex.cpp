// Compiles a pattern once, searches UTF-8 subjects with it and rebuilds text around the matches.
// Searches go through find, which works in a match block owned by the calling thread and copies
// the offsets out, so a Match outlives later searches but still views the caller's subject. Both
// replace_all forms loop over find. The width is defined ahead of pcre2.h because that header
// picks its function names and types by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace corvane::util {

struct Regex::Impl {
  pcre2_code* code = nullptr;
};

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// One match block per thread, large enough for every pattern of the system.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(32, nullptr));
  return data.get();
}

}  // namespace

std::string_view Regex::Match::group(std::size_t n) const {
  // A number past the stored pairs and a group that took no part both give an empty view, just
  // like a group that matched empty text.
  if (2 * n + 1 >= offsets.size() || offsets[2 * n] == std::string_view::npos) return {};
  return subject.substr(offsets[2 * n], offsets[2 * n + 1] - offsets[2 * n]);
}

std::string_view Regex::Match::named(const Regex& re, std::string_view name) const {
  int n = re.group_number(name);
  return n < 0 ? std::string_view() : group(static_cast<std::size_t>(n));
}

Regex::Regex(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                              &error, &error_offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "invalid regular expression at %zu: %s\n", static_cast<std::size_t>(error_offset),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  // The result can go unread: without JIT code, pcre2_match interprets the pattern.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(impl_->code); }

int Regex::group_number(std::string_view name) const {
  // PCRE2 needs a NUL-terminated name, which a string_view does not promise.
  std::string n(name);
  int rc = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return rc < 0 ? -1 : rc;
}

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* md = thread_match_data();
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md,
                       nullptr);
  if (rc <= 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  uint32_t pairs = pcre2_get_ovector_count(md);
  Match m{subject, {}};
  m.offsets.resize(2 * pairs, std::string_view::npos);
  // rc is one more than the highest group set, so later pairs keep npos. With (a)|(b)|(c) on "b",
  // rc is 3: group 1 is PCRE2_UNSET, group 2 is copied and group 3 is never reached.
  for (uint32_t i = 0; i < pairs && i < static_cast<uint32_t>(rc); ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.offsets[2 * i] = ov[2 * i];
    m.offsets[2 * i + 1] = ov[2 * i + 1];
  }
  return m;
}

std::optional<std::string> Regex::replace_all(std::string_view subject,
                                              const std::function<std::string(const Match&)>& replacer) const {
  std::optional<std::string> out;
  std::size_t copied = 0, pos = 0;
  // pos may equal the size, so an empty match at the very end counts too: x* replaced by "-" turns
  // "ab" into "-a-b-".
  while (pos <= subject.size()) {
    auto m = find(subject, pos);
    if (!m) break;
    if (!out) out.emplace().reserve(subject.size() + 16);
    out->append(subject.substr(copied, m->start() - copied));
    std::string replacement = replacer(*m);
    out->append(replacement);
    copied = m->end();
    if (m->end() == m->start()) {
      // An empty match: step over one whole character so the scan moves on.
      if (m->end() >= subject.size()) break;
      std::size_t step = 1;
      // Bytes of the form 10xxxxxx continue a character, so a two-byte one gives step 2 and the
      // next search starts on a boundary, as UTF mode requires.
      while (m->end() + step < subject.size() && (static_cast<unsigned char>(subject[m->end() + step]) & 0xC0) == 0x80)
        ++step;
      out->append(subject.substr(m->end(), step));
      copied = pos = m->end() + step;
    } else {
      pos = m->end();
    }
  }
  if (out) out->append(subject.substr(copied));
  return out;
}

std::optional<std::string> Regex::replace_all(std::string_view subject, std::string_view literal) const {
  std::string text(literal);
  return replace_all(subject, [&](const Match&) { return text; });
}

}  // namespace corvane::util

// The code-unit width is this file's choice; files compiled after it in one unit make their own.
#undef PCRE2_CODE_UNIT_WIDTH
