// Built-in generation on the llama-helper program of this build, with a random-weight GGUF model (2 layers, width
// 64, llama.cpp's SPM vocabulary) standing in for a real one:
//   - FirstStartAndLoad: a new manager, the helper's start through nice and the model's load, with one request;
//   - WarmGeneration: generate_with_builtin on a running helper (greedy values of qwen3.5:4b), shown beside the
//     helper's own decode time for the same request (the "decode N ms" of its standard error, counter
//     helper_decode_ms), so the manager's and the protocol's share stands apart from the model's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>

#include "llm/client.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

struct Fixture {
  fs::path dir;
  fs::path app_data;
  fs::path stderr_file;
  shell::Runtime runtime{2, 4};

  Fixture() {
    dir = fs::temp_directory_path() / ("cz-builtin-bench-" + std::to_string(::getpid()));
    app_data = dir / "app-data";
    fs::create_directories(app_data / "models" / "summary");
    auto model = app_data / "models" / "summary" / "Qwen3.5-4B-Q4_K_M.gguf";
    auto made = util::ChildGuard::spawn({CORVANE_MAKE_TINY_GGUF_BIN, CORVANE_LLAMA_VOCAB, model.string()});
    if (!made || !std::move(*made).wait_with_output()) std::abort();
    ::setenv("CORVANE_LLAMA_HELPER", CORVANE_LLAMA_HELPER_BIN, 1);
    // The helper inherits our standard error: keep it in a file to read its own timings.
    stderr_file = dir / "helper-stderr.txt";
    int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~Fixture() {
    llm::force_shutdown_sidecar();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  util::Result<std::string> generate() {
    std::promise<util::Result<std::string>> done;
    auto answer = done.get_future();
    const std::string model = "qwen3.5:4b";
    const std::string system = "Summarise the meeting.";
    const std::string user = "Alice and Bob agreed on the budget and the launch date.";
    const std::optional<shell::CancelToken> token;
    runtime.spawn_task([&]() -> shell::Task<void> {
      auto task = llm::generate_with_builtin(app_data, model, system, user, token);
      auto result = co_await std::move(task);
      done.set_value(std::move(result));
    });
    return answer.get();
  }

  // The decode time of the helper's last request, from its standard error.
  double last_decode_ms() const {
    auto text = [&] {
      std::FILE* f = std::fopen(stderr_file.c_str(), "r");
      std::string all;
      char buf[4096];
      for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
      if (f) std::fclose(f);
      return all;
    }();
    std::regex decode("decode ([0-9.]+) ms");
    double last = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), decode), end; it != end; ++it) last = std::stod((*it)[1]);
    return last;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void FirstStartAndLoad(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    llm::force_shutdown_sidecar();
    auto text = f.generate();
    if (!text) state.SkipWithError(text.error().c_str());
  }
  llm::force_shutdown_sidecar();
}
BENCHMARK(FirstStartAndLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void WarmGeneration(benchmark::State& state) {
  auto& f = fixture();
  if (auto warm = f.generate(); !warm) state.SkipWithError(warm.error().c_str());
  double decode_ms = 0;
  for (auto _ : state) {
    auto text = f.generate();
    if (!text) state.SkipWithError(text.error().c_str());
    decode_ms += f.last_decode_ms();
  }
  state.counters["helper_decode_ms"] = benchmark::Counter(decode_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(WarmGeneration)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
