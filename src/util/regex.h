// A compiled PCRE2 pattern (UTF + UCP) for the system's constant patterns: built once, shared read-only by every
// thread. Subjects must be valid UTF-8 (callers convert with utf8_lossy first); matches give byte offsets.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::util {

class Regex {
 public:
  struct Match {
    std::string_view subject;
    std::vector<std::size_t> offsets;  // start, end per group (group 0 is the whole match); npos when unset
    std::size_t start() const { return offsets[0]; }
    std::size_t end() const { return offsets[1]; }
    std::string_view group(std::size_t n) const;
    std::string_view named(const Regex& re, std::string_view name) const;
  };

  // A pattern that fails to compile is a programming error: the process stops with the compiler's message.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
  bool contains(std::string_view subject) const { return find(subject).has_value(); }
  int group_number(std::string_view name) const;

  // Every non-overlapping match, left to right, replaced by the replacer's text; empty result when no match
  // was found (the subject stands as it is).
  std::optional<std::string> replace_all(std::string_view subject,
                                         const std::function<std::string(const Match&)>& replacer) const;
  std::optional<std::string> replace_all(std::string_view subject, std::string_view literal) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::util
