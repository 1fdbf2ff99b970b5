#include "speech/word_timings_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "util/utf8.h"

namespace corvane::speech {
namespace {

// One pass over the text; every method answers false where the plain form ends (the caller then gives up).
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : s_(text) {}

  std::optional<std::vector<WordTiming>> list() {
    std::vector<WordTiming> out;
    out.reserve(static_cast<std::size_t>(std::count(s_.begin(), s_.end(), '{')));  // an object a word, as a rule
    skip_ws();
    if (!eat('[')) return std::nullopt;
    skip_ws();
    if (eat(']')) return finish(std::move(out));
    while (true) {
      WordTiming w;
      if (!object(w)) return std::nullopt;
      out.push_back(std::move(w));
      skip_ws();
      if (eat(']')) return finish(std::move(out));
      if (!eat(',')) return std::nullopt;
      skip_ws();
    }
  }

 private:
  std::optional<std::vector<WordTiming>> finish(std::vector<WordTiming> out) {
    skip_ws();
    if (p_ != s_.size()) return std::nullopt;
    return out;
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
  bool object(WordTiming& w) {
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
        std::string_view text;
        ok = have_word = string(text);
        w.word.assign(text);
      } else if (key == "startSec" && !have_start) {
        ok = have_start = number(w.start_sec);
      } else if (key == "endSec" && !have_end) {
        ok = have_end = number(w.end_sec);
      } else if (key == "confidence" && !have_confidence) {
        have_confidence = true;
        if (s_.substr(p_, 4) == "null") {
          p_ += 4;
          ok = true;
        } else {
          double value = 0;
          ok = number(value);
          if (ok) w.confidence = static_cast<float>(value);  // as util::read_f32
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

  // A JSON number as the strict reader reads it and util::read_f64 widens it: an integer form through its
  // integer, any other form through the nearest double.
  bool number(double& out) {
    const std::size_t start = p_;
    auto digit = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    const bool negative = eat('-');
    if (!digit(p_)) return false;
    if (s_[p_] == '0') {
      ++p_;
      if (digit(p_)) return false;
    } else {
      while (digit(p_)) ++p_;
    }
    bool is_float = false;
    if (p_ < s_.size() && s_[p_] == '.') {
      is_float = true;
      ++p_;
      if (!digit(p_)) return false;
      while (digit(p_)) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!digit(p_)) return false;
      while (digit(p_)) ++p_;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + p_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(b, e, v).ec == std::errc()) {
          out = static_cast<double>(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(b, e, v).ec == std::errc()) {
          out = static_cast<double>(v);
          return true;
        }
      }
    }
    // Out of range (overflow or underflow) is left to the strict reader.
    return std::from_chars(b, e, out).ec == std::errc();
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

std::optional<std::vector<WordTiming>> read_plain_word_timings(std::string_view json_text) {
  return PlainReader(json_text).list();
}

}  // namespace corvane::speech
