/*
 * Answers a process's name and start time from the text files under /proc. Small helpers read a
 * whole file and parse a whole number, and answer none on failure. The two queries pass that none
 * on, so a process that exits before its file is opened looks like one that never existed. The
 * stat parser gets its text, boot time and tick rate as arguments and touches no file itself.
 */
#include "detection/process_table.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "util/utf8.h"

namespace corvane::detection {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets the failbit on `text`, not on `in`, so it comes back as an empty string
  // rather than none.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The whole text must be digits: "42" gives 42, while "", "-1", "42 " and a value beyond 64 bits
// give none.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> boot_time() {
  auto stat = read_small_file("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream lines(*stat);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("btime ")) return parse_u64(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> start_time_from_stat(std::string_view stat, std::uint64_t boot_time,
                                                  std::uint64_t ticks_per_second) {
  // The name in parentheses may hold spaces and parentheses itself: the fields start after the last ')'.
  auto close = stat.rfind(')');
  // A tick rate of 0 is how process_start_time passes on a failed sysconf; stopping here avoids
  // dividing by it.
  if (close == std::string_view::npos || ticks_per_second == 0) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Field 3 (the state) is the first after the name; field 22 is the start time.
  constexpr int kStartField = 22 - 3;
  // Starts at -1 so that the first field after the name, field 3, gets index 0 and field 22 gets
  // 19.
  int field = -1;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    if (pos >= rest.size()) break;
    std::size_t end = rest.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = rest.size();
    if (++field == kStartField) {
      auto ticks = parse_u64(rest.substr(pos, end - pos));
      if (!ticks) return std::nullopt;
      // Whole seconds only: boot time 1000 with 250 ticks at 100 per second gives 1002.
      return boot_time + *ticks / ticks_per_second;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> LinuxProcessTable::process_name(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto comm = read_small_file("/proc/" + std::to_string(pid) + "/comm");
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return util::utf8_lossy(*comm);
}

std::optional<std::uint64_t> LinuxProcessTable::process_start_time(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  auto boot = boot_time();
  if (!stat || !boot) return std::nullopt;
  long ticks = ::sysconf(_SC_CLK_TCK);
  return start_time_from_stat(*stat, *boot, ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0);
}

}  // namespace corvane::detection
