// What the import benchmarks share: a long file of spoken meeting made once with espeak-ng, sox and ffmpeg, a
// scripted Whisper engine that answers every unit at once, running a task to its end, and this process's memory
// figures (process_memory.h).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/tests/speech_fixture.h"
#include "process_memory.h"
#include "shell/runtime.h"
#include "transcription/providers/engine_slots.h"

namespace corvane::bench {

// `seconds` of 48 kHz mono espeak-ng speech in the temporary folder under `name` (its ending names the format),
// encoded with the ffmpeg arguments `codec`. Each sentence group is followed by two seconds of silence, so the
// detector finds pauses as in a meeting. Made once and kept; empty when a tool fails.
inline std::filesystem::path spoken_meeting(const std::string& name, int seconds,
                                            const std::vector<std::string>& codec) {
  namespace fs = std::filesystem;
  // Encoding hours of audio takes minutes on a loaded machine.
  const auto tool = [](const std::vector<std::string>& argv) {
    return audio::testing::run_tool(argv, std::chrono::minutes(30));
  };
  const fs::path file = fs::temp_directory_path() / name;
  if (fs::exists(file)) return file;
  const fs::path speech = fs::temp_directory_path() / (name + ".speech.wav");
  const fs::path speech48 = fs::temp_directory_path() / (name + ".speech48.wav");
  const std::string text =
      "Good morning everyone. Today we review the budget for the next quarter and the plans for the new office. "
      "After that we talk about hiring, and then we close with questions from the team.";
  if (!tool({"/usr/bin/espeak-ng", "-v", "en", "-s", "150", "-w", speech.string(), text})) return {};
  if (!tool({"/usr/bin/sox", speech.string(), "-r", "48000", "-c", "1", speech48.string(), "pad", "0", "2"})) return {};
  // Written under a partial name first, so a run cut short leaves no file that a later run would take as made.
  const fs::path partial = fs::temp_directory_path() / ("partial-" + name);
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-stream_loop", "-1",
                                "-i", speech48.string(), "-t", std::to_string(seconds)};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(partial.string());
  if (!tool(argv)) return {};
  fs::rename(partial, file);
  return file;
}

template <class T>
T run(shell::Runtime& runtime, shell::Task<T> task) {
  auto future = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  return future.get();
}

// A Whisper engine whose every unit is "hello there" at once, so the benchmarks time the stages around it.
class InstantWhisper final : public transcription::WhisperEngineInterface {
 public:
  shell::Task<bool> is_model_loaded() override { co_return true; }
  bool try_is_model_loaded() override { return true; }
  std::optional<std::string> try_get_current_model() override { return "scripted"; }
  shell::Task<std::optional<std::string>> get_current_model() override { co_return "scripted"; }
  shell::Task<util::Result<std::vector<transcription::WhisperModelEntry>>> discover_models() override {
    co_return std::vector<transcription::WhisperModelEntry>{};
  }
  shell::Task<util::Status> load_model(std::string, std::optional<bool>) override { co_return util::ok(); }
  shell::Task<util::Result<transcription::WhisperRecognition>> transcribe_audio_with_confidence(
      std::vector<float>, std::optional<std::string>, std::optional<config::BatchAudioJob>) override {
    co_return transcription::WhisperRecognition{"hello there", std::nullopt, 0.9f, false, std::nullopt};
  }
  shell::Task<void> record_accepted_transcription(std::string) override { co_return; }
  shell::Task<void> record_accepted_language(std::optional<std::string>) override { co_return; }
  shell::Task<void> reset_transcription_state() override { co_return; }
};

}  // namespace corvane::bench
