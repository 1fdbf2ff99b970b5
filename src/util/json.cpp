#include "util/json.h"
#include "util/json_located.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "util/number_format.h"
#include "util/utf8.h"

namespace corvane::util {
namespace {

// Plain ASCII (keys, ids, most words) needs neither the UTF-8 check nor an escape: it is written as it is.
bool is_plain(std::string_view raw) {
  return std::all_of(raw.begin(), raw.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  });
}

// Appends at most `most` bytes that `fill` writes from the pointer it is given (answering where it stopped), with
// one capacity check for them all: a long document writes millions of small pieces.
template <class Fill>
void append_with(std::string& out, std::size_t most, Fill fill) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(fill(data + at) - data);
  });
}

// [","] "\"" raw "\"" [":"] for a plain text, in one piece.
void append_plain(std::string& out, bool comma, std::string_view raw, bool colon) {
  append_with(out, raw.size() + 4, [&](char* p) {
    if (comma) *p++ = ',';
    *p++ = '"';
    p = std::copy(raw.begin(), raw.end(), p);
    *p++ = '"';
    if (colon) *p++ = ':';
    return p;
  });
}

void write_string(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (is_plain(raw)) {
    out.push_back('"');
    out.append(raw);
    out.push_back('"');
    return;
  }
  const std::string fixed = is_valid_utf8(raw) ? std::string() : utf8_lossy(raw);
  const std::string_view s = fixed.empty() ? raw : std::string_view(fixed);
  out.push_back('"');
  // Runs that need no escape are copied whole: most text has none.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

template <class J>
void write_value(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
        write_value(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string: write_string(out, v.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: append_json_f64(out, v.template get<double>()); return;
    default: out += "null"; return;
  }
}

template <class J>
std::string dump(const J& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

}  // namespace

std::string to_pretty(const OrderedJson& value) { return dump(value, 2); }
std::string to_pretty(const Json& value) { return dump(value, 2); }
std::string to_compact(const OrderedJson& value) { return dump(value, -1); }

namespace {

// Whether the value about to be written needs a comma before it (none after a key or first in its container), and
// marks its container as no longer empty.
bool comma_due(bool& after_key, std::vector<bool>& first) {
  if (after_key) {
    after_key = false;
    return false;
  }
  if (first.empty()) return false;
  const bool due = !first.back();
  first.back() = false;
  return due;
}

}  // namespace

void CompactJsonWriter::before_value() {
  if (comma_due(after_key_, first_)) out_.push_back(',');
}

CompactJsonWriter& CompactJsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

CompactJsonWriter& CompactJsonWriter::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

CompactJsonWriter& CompactJsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

CompactJsonWriter& CompactJsonWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

CompactJsonWriter& CompactJsonWriter::key(std::string_view name) {
  const bool comma = comma_due(after_key_, first_);
  if (is_plain(name)) {
    append_plain(out_, comma, name, true);
  } else {
    if (comma) out_.push_back(',');
    write_string(out_, name);
    out_.push_back(':');
  }
  after_key_ = true;
  return *this;
}

CompactJsonWriter& CompactJsonWriter::string(std::string_view value) {
  const bool comma = comma_due(after_key_, first_);
  if (is_plain(value)) {
    append_plain(out_, comma, value, false);
  } else {
    if (comma) out_.push_back(',');
    write_string(out_, value);
  }
  return *this;
}

CompactJsonWriter& CompactJsonWriter::integer(std::int64_t value) {
  const bool comma = comma_due(after_key_, first_);
  append_with(out_, 21, [&](char* p) {
    if (comma) *p++ = ',';
    return std::to_chars(p, p + 20, value).ptr;
  });
  return *this;
}

CompactJsonWriter& CompactJsonWriter::number(double value) {
  before_value();
  append_json_f64(out_, value);
  return *this;
}

CompactJsonWriter& CompactJsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

std::string to_compact(const Json& value) { return dump(value, -1); }

double f32_for_answer(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  // Confidences and thresholds are mostly short decimals (0.87f): the first of k / 10^p (p = 0..3) that reads
  // back as the f32 is its shortest form. Below 1000 such a decimal has at most six digits, which no other decimal
  // of as few digits shares, and k / 10^p in double rounds to the same f32 as the decimal itself (no decimal that
  // short lies near enough to the midpoint of two f32s for the double's rounding to matter).
  static constexpr double kScale[] = {1.0, 10.0, 100.0, 1000.0};
  const double wide = static_cast<double>(value);
  if (const double a = std::fabs(wide); a < 1000.0) {
    for (double scale : kScale) {
      const double decimal = static_cast<double>(static_cast<std::int64_t>(a * scale + 0.5)) / scale;
      if (static_cast<float>(decimal) == static_cast<float>(a)) return std::copysign(decimal, wide);
    }
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

namespace {

// A strict reader in the words of the system's JSON messages: syntax errors read "<what> at line L column C".
// The keys of one object being read, by their member index: open addressing over a power-of-two table of
// indices, the keys themselves read from the members. A body of many members stays linear, with no allocation
// per key.
class KeyIndex {
 public:
  // The index of `key` among `members`, none when it is not there.
  std::optional<std::size_t> find(const OrderedJson::object_t& members, std::string_view key, std::size_t hash) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::size_t slot = slots_[i];
      if (slot == 0) return std::nullopt;
      if (hashes_[slot - 1] == hash && (members.begin() + static_cast<std::ptrdiff_t>(slot - 1))->first == key) {
        return slot - 1;
      }
    }
  }

  // Records that the member at `index` (the next one) has a key of this hash.
  void add(std::size_t hash, std::size_t index) {
    hashes_.push_back(hash);
    if ((hashes_.size()) * 2 > slots_.size()) {
      slots_.assign(std::max<std::size_t>(16, slots_.size() * 2), 0);
      for (std::size_t i = 0; i < hashes_.size(); ++i) place(hashes_[i], i);
    } else {
      place(hash, index);
    }
  }

 private:
  void place(std::size_t hash, std::size_t index) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = index + 1;
  }

  std::vector<std::size_t> slots_;   // member index + 1; 0 for an empty slot
  std::vector<std::size_t> hashes_;  // by member index
};

// Besides the grammar it refuses an object that names one key twice ("duplicate field `k`") and nesting deeper
// than 128 levels.
class StrictReader {
 public:
  explicit StrictReader(std::string_view text, const LaterKeyWins* later_wins = nullptr)
      : s_(text), later_wins_(later_wins) {}

  // The first value with the end of every value inside it; what follows it is not looked at.
  std::expected<LocatedJson, JsonReadError> located_prefix() {
    locate_ = true;
    LocatedJson out;
    span_ = &out.span;
    if (auto st = parse_value(out.value, 0); !st) {
      if (duplicate_) return std::unexpected(std::move(*duplicate_));
      return std::unexpected(JsonReadError{JsonReadError::Kind::Syntax, st.error(), path_text()});
    }
    return out;
  }

  Result<OrderedJson> document() {
    OrderedJson value;
    if (auto st = parse_value(value, 0); !st) return std::unexpected(st.error());
    skip_ws();
    if (p_ < s_.size()) return error_here("trailing characters");
    return value;
  }

 private:
  using Status = util::Status;

  std::unexpected<std::string> error_at(std::string_view what, std::size_t pos) const {
    auto [line, column] = json_line_column(s_, pos);
    return std::unexpected(std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }
  // Errors point at the offending character (columns count from 1); at the end of the text, at the last one.
  std::unexpected<std::string> error_here(std::string_view what) const { return error_at(what, std::min(p_ + 1, s_.size())); }
  std::unexpected<std::string> error_eof(std::string_view what) const { return error_at(what, s_.size()); }

  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  Status parse_value(OrderedJson& out, int depth) {
    JsonSpan* span = span_;
    Status st = parse_value_inner(out, depth);
    if (st && span != nullptr) span->end = p_;
    return st;
  }

  // The span of the next value goes into a new item of the current one (located mode only).
  JsonSpan* open_item() {
    if (!locate_) return nullptr;
    JsonSpan* parent = span_;
    parent->items.emplace_back();
    return &parent->items.back();
  }

  Status parse_value_inner(OrderedJson& out, int depth) {
    skip_ws();
    if (p_ >= s_.size()) return error_eof("EOF while parsing a value");
    const char c = s_[p_];
    switch (c) {
      case '{': return parse_object(out, depth);
      case '[': return parse_array(out, depth);
      case '"': {
        std::string text;
        if (auto st = parse_string(text); !st) return st;
        out = std::move(text);
        return {};
      }
      case 't': return literal("true", OrderedJson(true), out);
      case 'f': return literal("false", OrderedJson(false), out);
      case 'n': return literal("null", OrderedJson(nullptr), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return error_here("expected value");
    }
  }

  Status literal(std::string_view word, OrderedJson value, OrderedJson& out) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (p_ + i >= s_.size()) {
        p_ = s_.size();
        return error_eof("EOF while parsing a value");
      }
      if (s_[p_ + i] != word[i]) {
        p_ += i;
        return error_here("expected ident");
      }
    }
    p_ += word.size();
    out = std::move(value);
    return {};
  }

  Status parse_number(OrderedJson& out) {
    const std::size_t start = p_;
    bool negative = false, is_float = false;
    if (s_[p_] == '-') {
      negative = true;
      ++p_;
    }
    auto digit = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    if (!digit(p_)) return p_ >= s_.size() ? error_eof("EOF while parsing a value") : error_here("invalid number");
    if (s_[p_] == '0') {
      ++p_;
      if (digit(p_)) return error_here("invalid number");
    } else {
      while (digit(p_)) ++p_;
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      is_float = true;
      ++p_;
      if (!digit(p_)) return p_ >= s_.size() ? error_eof("EOF while parsing a value") : error_here("invalid number");
      while (digit(p_)) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!digit(p_)) return p_ >= s_.size() ? error_eof("EOF while parsing a value") : error_here("invalid number");
      while (digit(p_)) ++p_;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + p_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(b, e, v).ec == std::errc()) {
          out = v;
          return {};
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(b, e, v).ec == std::errc()) {
          out = v;
          return {};
        }
      }
    }
    double d = 0;
    auto res = std::from_chars(b, e, d);
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      bool tiny = false;
      for (const char* q = b; q < e; ++q) {
        if (*q == 'e' || *q == 'E') tiny = q + 1 < e && q[1] == '-';
      }
      if (!tiny) return error_at("number out of range", p_);
      d = negative ? -0.0 : 0.0;
    }
    out = d;
    return {};
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Status hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ >= s_.size()) return error_eof("EOF while parsing a string");
      int h = hex(s_[p_]);
      if (h < 0) return error_here("invalid escape");
      out = out * 16 + static_cast<unsigned>(h);
      ++p_;
    }
    return {};
  }

  Status parse_string(std::string& out) {
    ++p_;  // opening quote
    while (true) {
      if (p_ >= s_.size()) return error_eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++p_;
        if (p_ >= s_.size()) return error_eof("EOF while parsing a string");
        const char esc = s_[p_++];
        switch (esc) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            unsigned cp = 0;
            if (auto st = hex4(cp); !st) return st;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at("lone leading surrogate in hex escape", p_);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (p_ + 1 >= s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u') {
                return p_ >= s_.size() ? error_eof("EOF while parsing a string")
                                       : error_at("unexpected end of hex escape", p_ + 1);
              }
              p_ += 2;
              unsigned low = 0;
              if (auto st = hex4(low); !st) return st;
              if (low < 0xDC00 || low > 0xDFFF) return error_at("lone leading surrogate in hex escape", p_);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            utf8_append(out, static_cast<char32_t>(cp));
            break;
          }
          default: --p_; return error_here("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      std::size_t next = p_;
      const char32_t cp = utf8_next(s_, next);
      if (cp == 0xFFFD && s_.substr(p_, 3) != "\xEF\xBF\xBD") return error_here("invalid unicode code point");
      out.append(s_.substr(p_, next - p_));
      p_ = next;
    }
  }

  Status parse_array(OrderedJson& out, int depth) {
    if (depth >= kMaxDepth) return error_here("recursion limit exceeded");
    ++p_;
    out = OrderedJson::array();
    skip_ws();
    if (p_ < s_.size() && s_[p_] == ']') {
      ++p_;
      return {};
    }
    JsonSpan* self = span_;
    while (true) {
      OrderedJson item;
      if (locate_) {
        path_.push_back("[" + std::to_string(out.size()) + "]");
        span_ = open_item();
      }
      auto st = parse_value(item, depth + 1);
      if (locate_) {
        span_ = self;
        if (st) path_.pop_back();
      }
      if (!st) return st;
      out.push_back(std::move(item));
      skip_ws();
      if (p_ >= s_.size()) return error_eof("EOF while parsing a list");
      if (s_[p_] == ']') {
        ++p_;
        return {};
      }
      if (s_[p_] != ',') return error_here("expected `,` or `]`");
      ++p_;
      skip_ws();
      if (p_ < s_.size() && s_[p_] == ']') return error_here("trailing comma");
    }
  }

  Status parse_object(OrderedJson& out, int depth) {
    if (depth >= kMaxDepth) return error_here("recursion limit exceeded");
    ++p_;
    out = OrderedJson::object();
    skip_ws();
    if (p_ < s_.size() && s_[p_] == '}') {
      ++p_;
      return {};
    }
    // The ordered object finds a key by walking its members; the index of each seen key keeps a body of many
    // members linear (a request body is outside input, read before anything is refused).
    auto& members = out.get_ref<OrderedJson::object_t&>();
    KeyIndex seen;
    while (true) {
      skip_ws();
      if (p_ >= s_.size()) return error_eof("EOF while parsing an object");
      if (s_[p_] != '"') return error_here("key must be a string");
      std::string key;
      if (auto st = parse_string(key); !st) return st;
      // Without a position, as the typed-field messages (missing field, invalid type) are shown.
      const std::size_t hash = std::hash<std::string_view>{}(key);
      const std::optional<std::size_t> earlier = seen.find(members, key, hash);
      const bool repeated = earlier.has_value();
      const bool replace = repeated && locate_ && later_wins_ != nullptr && *later_wins_ && (*later_wins_)(path_text());
      if (repeated && !replace) {
        if (locate_) {
          auto [line, column] = json_line_column(s_, p_);
          duplicate_ = JsonReadError{JsonReadError::Kind::DuplicateKey,
                                     "duplicate field `" + key + "` at line " + std::to_string(line) + " column " +
                                         std::to_string(column),
                                     path_text()};
        }
        return std::unexpected("duplicate field `" + key + "`");
      }
      skip_ws();
      if (p_ >= s_.size()) return error_eof("EOF while parsing an object");
      if (s_[p_] != ':') return error_here("expected `:`");
      ++p_;
      OrderedJson value;
      JsonSpan* self = span_;
      if (locate_) {
        path_.push_back(key);
        span_ = open_item();
      }
      auto st = parse_value(value, depth + 1);
      if (locate_) {
        span_ = self;
        if (st) path_.pop_back();
      }
      if (!st) return st;
      if (replace) {
        // The later value takes the earlier one's place, and so does its span.
        const std::size_t index = *earlier;
        self->items[index] = std::move(self->items.back());
        self->items.pop_back();
        (members.begin() + static_cast<std::ptrdiff_t>(index))->second = std::move(value);
      } else {
        seen.add(hash, members.size());
        members.Container::emplace_back(std::move(key), std::move(value));
      }
      skip_ws();
      if (p_ >= s_.size()) return error_eof("EOF while parsing an object");
      if (s_[p_] == '}') {
        ++p_;
        return {};
      }
      if (s_[p_] != ',') return error_here("expected `,` or `}`");
      ++p_;
      skip_ws();
      if (p_ < s_.size() && s_[p_] == '}') return error_here("trailing comma");
    }
  }

  // Member names joined by ".", array positions in brackets attached to the name before them.
  std::string path_text() const {
    std::string out;
    for (const auto& piece : path_) {
      if (!out.empty() && piece.front() != '[') out.push_back('.');
      out += piece;
    }
    return out;
  }

  static constexpr int kMaxDepth = 128;
  std::string_view s_;
  std::size_t p_ = 0;
  bool locate_ = false;
  const LaterKeyWins* later_wins_ = nullptr;
  JsonSpan* span_ = nullptr;
  std::vector<std::string> path_;
  std::optional<JsonReadError> duplicate_;
};

}  // namespace

Result<OrderedJson> parse_strict(std::string_view text) { return StrictReader(text).document(); }

std::expected<LocatedJson, JsonReadError> parse_located_prefix(std::string_view text,
                                                               const LaterKeyWins& later_wins) {
  return StrictReader(text, &later_wins).located_prefix();
}

std::pair<std::size_t, std::size_t> json_line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace corvane::util
