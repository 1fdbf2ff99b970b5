// Test support: fake desktop programs put on PATH that record how they were started. The program is a /bin/sh
// script (built-ins and /bin/mv only: PATH may hold nothing but its folder) that writes its argument count and
// then each argument on a line of its own to a record file.
//
//   auto program = util::testing::write_argument_recorder(tmp.path(), "pavucontrol", tmp / "args.txt");
//   ... start it ...
//   EXPECT_EQ(util::testing::recorded_arguments(tmp / "args.txt"), std::vector<std::string>{});
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::util::testing {

// Writes the executable script `folder`/`name`; answers its path.
inline std::filesystem::path write_argument_recorder(const std::filesystem::path& folder, std::string_view name,
                                                     const std::filesystem::path& record) {
  std::filesystem::create_directories(folder);
  auto script = folder / name;
  {
    std::ofstream s(script, std::ios::trunc);
    s << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".part'\n/bin/mv '" << record.string()
      << ".part' '" << record.string() << "'\n";
  }
  ::chmod(script.c_str(), 0755);
  return script;
}

// The arguments the recorder was started with, once its record is complete; none when it did not run within
// the bound (the program runs as a separate process, so its record is polled for).
inline std::optional<std::vector<std::string>> recorded_arguments(const std::filesystem::path& record,
                                                                  std::chrono::seconds bound = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(record);
    std::string count;
    if (in && std::getline(in, count)) {
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);) args.push_back(line);
      if (std::to_string(args.size()) == count) return args;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace corvane::util::testing
