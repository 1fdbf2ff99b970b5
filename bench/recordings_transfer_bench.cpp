// The recordings transfer over a 2 GiB root of 300 files (ten folders of thirty files of about 7 MiB): a copy into
// an empty destination, and a move there and back. Counters: MiB/s of the staging copy and of the whole transfer
// (the move's includes its read-back), and the growth of the peak resident size, whose goal is at most 16 MiB
// (the files stream through fixed buffers). The tree is written once into the temporary folder and removed at the
// end; it needs about 4 GiB free there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/recording_preferences.h"
#include "recordings/transfer.h"
#include "shell/kv_store.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

// Builds one recordings tree on disk and times whole transfers of it, once as copies and once as
// moves. Both benchmarks share the fixture, which is created on first use and outside the timed
// loops. Each transfer gets a fresh context whose progress callback stamps the first and last
// report, and from these the staging rate is worked out. Each benchmark has to leave the tree at
// its first place: the copy deletes its result, and the move goes back home.
constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 30;
constexpr std::uint64_t kTotalBytes = 2ull << 30;
constexpr double kGoalGrowthMib = 16.0;

// std::exit skips the destructors of locals but runs those of finished statics, so a failure
// inside a benchmark still removes the fixture's folder.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "recordings_transfer_bench: {}\n", what);
  std::exit(1);
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall, so a difference of two
// readings shows only growth above the earlier peak.
double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Fixture {
  fs::path dir;
  fs::path root;
  fs::path destination;
  std::unique_ptr<shell::FileKvStores> stores;

  Fixture() {
    dir = fs::temp_directory_path() / fmt::format("corvane-transfer-bench-{}", ::getpid());
    fs::remove_all(dir);
    root = dir / "src" / "corvane-recordings";
    destination = dir / "dst";
    fs::create_directories(destination);
    // The store's folder lies inside the temporary one, so the root setting written by the move
    // benchmark stays out of the user's own settings.
    stores = std::make_unique<shell::FileKvStores>([app = dir / "app"] { return util::Result<fs::path>(app); });
    fill();
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void fill() {
    constexpr int kFiles = kFolders * kFilesPerFolder;
    // Integer division gives 7,158,278 bytes a file, so the tree is 248 bytes short of 2 GiB; the
    // rates still use the full figure.
    const std::uint64_t per_file = kTotalBytes / kFiles;
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int f = 0; f < kFolders; ++f) {
      const fs::path folder = root / fmt::format("Meeting {:02}_2025-01-{:02}_10-00", f, f + 1);
      fs::create_directories(folder);
      for (int n = 0; n < kFilesPerFolder; ++n) {
        const fs::path file = folder / fmt::format("part-{:02}.mp4", n);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) die("cannot create " + file.string());
        std::uint64_t left = per_file;
        while (left > 0) {
          // The last write is cut to what is left: six full 1 MiB blocks, then 866,822 bytes.
          const std::size_t n_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
          // A short write counts as a failure too; it is not continued.
          if (::write(fd, block.data(), n_bytes) != static_cast<ssize_t>(n_bytes)) die("write failed");
          left -= n_bytes;
        }
        ::close(fd);
      }
    }
  }
};

Fixture& fixture() {
  // Built by the first caller and kept until the process exits, so the 2 GiB are written once for
  // both benchmarks.
  static Fixture f;
  return f;
}

struct Timing {
  std::optional<Clock::time_point> first_file;
  Clock::time_point last_file;
};

// The context borrows the stores and the timing by pointer and reference, so both must outlive the
// transfer it is passed to.
recordings::TransferContext context(Fixture& f, Timing& timing) {
  recordings::TransferContext c;
  c.stores = f.stores.get();
  // Answers that no recording stands in the way of the transfer.
  c.probes.recording_blocks = [] { return false; };
  c.progress = [&timing](std::uint64_t, std::uint64_t) {
    const auto now = Clock::now();
    if (!timing.first_file) timing.first_file = now;
    timing.last_file = now;
  };
  return c;
}

void report(benchmark::State& state, double staging_seconds, double total_seconds, double growth, int transfers) {
  // Each transfer counts as 2,048 MiB, so two of them make 4,096 MiB.
  const double mib = static_cast<double>(kTotalBytes) / (1 << 20) * transfers;
  state.counters["staging_MiB_per_s"] = staging_seconds > 0 ? mib / staging_seconds : 0;
  state.counters["total_MiB_per_s"] = total_seconds > 0 ? mib / total_seconds : 0;
  state.counters["rss_growth_mib"] = growth;
  state.counters["goal_rss_growth_mib"] = kGoalGrowthMib;
  // Exactly 16 MiB still passes. The counters are set before this check.
  if (growth > kGoalGrowthMib) state.SkipWithError("the transfer's resident growth is over the goal");
}

void BM_Copy(benchmark::State& state) {
  Fixture& f = fixture();
  // Read after the fixture exists, so the memory used to write the tree is not counted as growth.
  const double rss_before = peak_rss_mib();
  double staging = 0, total = 0;
  int runs = 0;
  for (auto _ : state) {
    Timing timing;
    const auto started = Clock::now();
    auto done = recordings::transfer(recordings::TransferMode::Copy, f.root, f.destination, true, "", context(f, timing));
    const auto ended = Clock::now();
    if (!done) die(done.error().message);
    // Needs at least one progress call, or first_file is empty. The span runs from the first call
    // to the last, so work before the first is only in the total.
    staging += std::chrono::duration<double>(timing.last_file - *timing.first_file).count();
    total += std::chrono::duration<double>(ended - started).count();
    ++runs;
    // Removing the copy gives the next iteration an empty destination again, outside the measured
    // time.
    state.PauseTiming();
    fs::remove_all(done->target);
    state.ResumeTiming();
  }
  report(state, staging, total, peak_rss_mib() - rss_before, runs);
}

void BM_Move(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path home = f.root.parent_path();
  // The loop asks the settings where the tree is, so they must name the fixture's root before the
  // first move.
  if (auto set = config::set_recordings_root(*f.stores, f.root); !set) die(set.error());
  const double rss_before = peak_rss_mib();
  double staging = 0, total = 0;
  int runs = 0;
  for (auto _ : state) {
    // There and back, so the next iteration starts where this one did.
    for (const fs::path& to : {f.destination, home}) {
      // Read again for each leg: the way back depends on the first move having stored the new
      // root.
      const fs::path from = config::get_recordings_root(*f.stores);
      Timing timing;
      const auto started = Clock::now();
      auto done = recordings::transfer(recordings::TransferMode::Move, from, to, false, "", context(f, timing));
      const auto ended = Clock::now();
      if (!done) die(done.error().message);
      // A source tree left behind fails the run, since a move has to clear the old place.
      if (done->leftover) die("the old tree was left behind");
      staging += std::chrono::duration<double>(timing.last_file - *timing.first_file).count();
      total += std::chrono::duration<double>(ended - started).count();
      // Counts legs, not iterations: one iteration moves the tree twice, so the rates are based on
      // 4,096 MiB.
      ++runs;
    }
  }
  report(state, staging, total, peak_rss_mib() - rss_before, runs);
}

}  // namespace

BENCHMARK(BM_Copy)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Move)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
