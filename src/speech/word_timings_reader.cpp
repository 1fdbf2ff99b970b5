#include "speech/word_timings_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "util/json.h"
#include "util/number_format.h"
#include "util/utf8.h"

namespace corvane::speech {
namespace {

// A number as it stands in the text, its grammar checked; converted only where its value is wanted.
struct NumberText {
  std::string_view text;
  bool negative = false;
  std::string_view whole, fraction;  // the digits around the point; no fraction without one
  bool is_float = false;             // a point or an exponent

  // The value as the strict reader reads it and util::read_f64 widens it: an integer form through its integer,
  // any other form through the nearest double. None out of range (overflow or underflow), which is left to the
  // strict reader.
  std::optional<double> value() const {
    const char* b = text.data();
    const char* e = b + text.size();
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(b, e, v).ec == std::errc()) return static_cast<double>(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(b, e, v).ec == std::errc()) return static_cast<double>(v);
      }
    }
    double out = 0;
    if (std::from_chars(b, e, out).ec != std::errc()) return std::nullopt;
    return out;
  }
};

// A word as the text gives it: the word's bytes and its numbers still in the text.
struct PlainWord {
  std::string_view word;
  NumberText start, end;
  std::optional<NumberText> confidence;  // none for a missing or null one
};

// One pass over the text; every method answers false where the plain form ends (the caller then gives up).
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : s_(text) {}

  // Calls `take` with each word in order; false where the text leaves the plain form or `take` refuses a word.
  template <class Take>
  bool list(Take&& take) {
    skip_ws();
    if (!eat('[')) return false;
    skip_ws();
    if (eat(']')) return finish();
    while (true) {
      PlainWord w;
      if (!object(w) || !take(w)) return false;
      skip_ws();
      if (eat(']')) return finish();
      if (!eat(',')) return false;
      skip_ws();
    }
  }

 private:
  bool finish() {
    skip_ws();
    return p_ == s_.size();
  }

  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  bool eat(char c) {
    if (p_ >= s_.size() || s_[p_] != c) return false;
    ++p_;
    return true;
  }

  // The object of one word; all three required members present, none twice, no other.
  bool object(PlainWord& w) {
    if (!eat('{')) return false;
    bool have_word = false, have_start = false, have_end = false, have_confidence = false;
    skip_ws();
    if (p_ < s_.size() && s_[p_] == '}') return false;  // misses "word"
    while (true) {
      skip_ws();
      std::string_view key;
      if (!string(key)) return false;
      skip_ws();
      if (!eat(':')) return false;
      skip_ws();
      bool ok = false;
      if (key == "word" && !have_word) {
        ok = have_word = string(w.word);
      } else if (key == "startSec" && !have_start) {
        ok = have_start = number(w.start);
      } else if (key == "endSec" && !have_end) {
        ok = have_end = number(w.end);
      } else if (key == "confidence" && !have_confidence) {
        have_confidence = true;
        if (s_.substr(p_, 4) == "null") {
          p_ += 4;
          ok = true;
        } else {
          ok = number(w.confidence.emplace());
        }
      }
      if (!ok) return false;
      skip_ws();
      if (eat('}')) return have_word && have_start && have_end;
      if (!eat(',')) return false;
    }
  }

  // A string without escapes, as its bytes; invalid UTF-8 is refused where the strict reader refuses it.
  bool string(std::string_view& out) {
    if (!eat('"')) return false;
    const std::size_t start = p_;
    while (p_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        out = s_.substr(start, p_ - start);
        ++p_;
        return true;
      }
      if (c < 0x20 || c == '\\') return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      std::size_t next = p_;
      const char32_t cp = util::utf8_next(s_, next);
      if (cp == 0xFFFD && s_.substr(p_, 3) != "\xEF\xBF\xBD") return false;
      p_ = next;
    }
    return false;
  }

  // A JSON number's grammar.
  bool number(NumberText& out) {
    const std::size_t start = p_;
    auto digit = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    out.negative = eat('-');
    const std::size_t whole = p_;
    if (!digit(p_)) return false;
    if (s_[p_] == '0') {
      ++p_;
      if (digit(p_)) return false;
    } else {
      while (digit(p_)) ++p_;
    }
    out.whole = s_.substr(whole, p_ - whole);
    if (p_ < s_.size() && s_[p_] == '.') {
      out.is_float = true;
      const std::size_t fraction = ++p_;
      if (!digit(p_)) return false;
      while (digit(p_)) ++p_;
      out.fraction = s_.substr(fraction, p_ - fraction);
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      out.is_float = true;
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!digit(p_)) return false;
      while (digit(p_)) ++p_;
    }
    out.text = s_.substr(start, p_ - start);
    return true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

// A nonzero number without an exponent, as its fraction without trailing zeros; none for any other (a zero's sign
// depends on the form it is written in).
std::optional<std::string_view> nonzero_fraction(const NumberText& n) {
  if (n.text.size() != n.negative + n.whole.size() + (n.is_float ? 1 + n.fraction.size() : 0)) return std::nullopt;
  std::string_view fraction = n.fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (n.whole == "0" && fraction.empty()) return std::nullopt;
  return fraction;
}

// "-", the whole part, the point and the fraction (or "0"), from `at`; answers the end.
char* put_decimal(char* at, const NumberText& n, std::string_view fraction) {
  if (n.negative) *at++ = '-';
  at = std::copy(n.whole.begin(), n.whole.end(), at);
  *at++ = '.';
  if (fraction.empty()) *at++ = '0';
  return std::copy(fraction.begin(), fraction.end(), at);
}

// A value formatted by util::json_f64, from `at` (its text is at most 25 bytes).
char* put_formatted(char* at, double value) {
  const std::string text = util::json_f64(value);
  return std::copy(text.begin(), text.end(), at);
}

// The number of a stored f64 as util::append_json_f64 writes its value, from the literal's own digits where they
// are sure to be that text: a decimal of at most 15 significant digits is the shortest form of its nearest
// double, and between 1e-4 and 1e15 that form is written positionally, ".0" after a whole number. Null where the
// value is out of range.
char* put_f64(char* at, const NumberText& n) {
  if (const auto fraction = nonzero_fraction(n)) {
    const std::size_t digits = (n.whole == "0" ? 0 : n.whole.size()) + fraction->size();
    if (digits <= 15 && (n.whole != "0" || fraction->find_first_not_of('0') <= 3)) return put_decimal(at, n, *fraction);
  }
  const auto value = n.value();
  return value ? put_formatted(at, *value) : nullptr;
}

// The same for a stored confidence, written as util::f32_for_answer of the f32 read: a decimal below 1000 with at
// most three fraction digits is the shortest decimal its f32 has, and is what f32_for_answer finds.
char* put_f32(char* at, const NumberText& n) {
  if (const auto fraction = nonzero_fraction(n); fraction && n.whole.size() <= 3 && fraction->size() <= 3) {
    return put_decimal(at, n, *fraction);
  }
  const auto value = n.value();
  return value ? put_formatted(at, util::f32_for_answer(static_cast<float>(*value))) : nullptr;
}

}  // namespace

std::optional<std::vector<WordTiming>> read_plain_word_timings(std::string_view json_text) {
  std::vector<WordTiming> out;
  out.reserve(static_cast<std::size_t>(std::count(json_text.begin(), json_text.end(), '{')));  // a word an object
  const bool plain = PlainReader(json_text).list([&](const PlainWord& w) {
    const auto start = w.start.value(), end = w.end.value();
    if (!start || !end) return false;
    std::optional<float> confidence;
    if (w.confidence) {
      const auto value = w.confidence->value();
      if (!value) return false;
      confidence = static_cast<float>(*value);  // as util::read_f32
    }
    out.push_back(WordTiming{std::string(w.word), *start, *end, confidence});
    return true;
  });
  if (!plain) return std::nullopt;
  return out;
}

bool write_plain_word_timings(std::string_view json_text, std::string& out) {
  const std::size_t at = out.size();
  out.reserve(at + json_text.size() + 16);
  bool first = true;
  const bool plain = PlainReader(json_text).list([&](const PlainWord& w) {
    // A word needing an escape or the lossy form never reaches here (the reader leaves escapes to the tree), but
    // one whose bytes the writer would judge otherwise is left to the writer all the same.
    if (!util::is_valid_utf8(w.word)) return false;
    out += first ? "[{\"word\":\"" : ",{\"word\":\"";
    first = false;
    out += w.word;
    // The rest of the object: three keys and at most three numbers of at most 25 bytes.
    char rest[160];
    constexpr std::string_view kStart = "\",\"startSec\":", kEnd = ",\"endSec\":", kConfidence = ",\"confidence\":";
    char* p = std::copy(kStart.begin(), kStart.end(), rest);
    if (!(p = put_f64(p, w.start))) return false;
    p = std::copy(kEnd.begin(), kEnd.end(), p);
    if (!(p = put_f64(p, w.end))) return false;
    if (w.confidence) {
      p = std::copy(kConfidence.begin(), kConfidence.end(), p);
      if (!(p = put_f32(p, *w.confidence))) return false;
    }
    *p++ = '}';
    out.append(rest, p);
    return true;
  });
  if (!plain) {
    out.resize(at);
    return false;
  }
  out += first ? "[]" : "]";
  return true;
}

}  // namespace corvane::speech
