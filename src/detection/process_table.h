// What meeting detection asks the operating system about one process id: its executable name and its start time.
// The Linux table reads /proc; tests hand the resolver a scripted table. Every query reads afresh for that one
// process id, so a process id reused by a new process shows a different start time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::detection {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The process's executable name (invalid UTF-8 replaced), or none when there is no such process.
  virtual std::optional<std::string> process_name(std::int32_t pid) = 0;
  // Seconds since the Unix epoch at which the process started, or none when there is no such process.
  virtual std::optional<std::uint64_t> process_start_time(std::int32_t pid) = 0;
};

// /proc/<pid>/comm for the name; field 22 of /proc/<pid>/stat (clock ticks after boot) plus the boot time
// ("btime" of /proc/stat) for the start. Safe from any thread.
class LinuxProcessTable final : public ProcessTable {
 public:
  std::optional<std::string> process_name(std::int32_t pid) override;
  std::optional<std::uint64_t> process_start_time(std::int32_t pid) override;
};

// The start time of a process from the text of its stat file, the boot time and the clock ticks per second;
// none when the text is not a stat line.
std::optional<std::uint64_t> start_time_from_stat(std::string_view stat, std::uint64_t boot_time,
                                                  std::uint64_t ticks_per_second);

}  // namespace corvane::detection
