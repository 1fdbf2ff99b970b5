// Shared by the engine tests: a runtime to await tasks on, and fake local engines.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <utility>

#include "transcription/providers/engine_slots.h"
#include "shell/runtime.h"

namespace corvane::transcription::testing {

// Runs a task on the runtime and waits for its result.
template <class F>
auto run_task(shell::Runtime& runtime, F make) {
  using T = typename decltype(make())::value_type;
  std::promise<T> done;
  auto future = done.get_future();
  runtime.spawn_task([&done, make]() -> shell::Task<void> {
    auto pending = make();
    done.set_value(co_await std::move(pending));
  });
  return future.get();
}

// A local engine whose model state sits behind an asynchronous reader-writer lock, as the real engines keep it:
// a test holds the write side to stand for a load in progress.
class FakeModelState {
 public:
  std::optional<std::string> model;
  shell::AsyncRwLock lock;

  shell::Task<bool> loaded() {
    auto guard = co_await lock.read();
    co_return model.has_value();
  }
  bool try_loaded() {
    auto guard = lock.try_read();
    return guard && model.has_value();
  }
  std::optional<std::string> try_model() {
    auto guard = lock.try_read();
    return guard ? model : std::nullopt;
  }
};

class FakeWhisper : public WhisperEngineInterface {
 public:
  FakeModelState state;
  shell::Task<bool> is_model_loaded() override { return state.loaded(); }
  bool try_is_model_loaded() override { return state.try_loaded(); }
  std::optional<std::string> try_get_current_model() override { return state.try_model(); }
  shell::Task<std::optional<std::string>> get_current_model() override {
    auto guard = co_await state.lock.read();
    co_return state.model;
  }
  shell::Task<util::Result<std::vector<WhisperModelEntry>>> discover_models() override {
    co_return std::vector<WhisperModelEntry>{};
  }
  shell::Task<util::Status> load_model(std::string name, std::optional<bool>) override {
    auto guard = co_await state.lock.write();
    state.model = std::move(name);
    co_return util::ok();
  }
  shell::Task<util::Result<WhisperRecognition>> transcribe_audio_with_confidence(
      std::vector<float>, std::optional<std::string>, std::optional<config::BatchAudioJob>) override {
    co_return util::fail("not used");
  }
  shell::Task<void> record_accepted_transcription(std::string) override { co_return; }
  shell::Task<void> record_accepted_language(std::optional<std::string>) override { co_return; }
  shell::Task<void> reset_transcription_state() override { co_return; }
};

class FakeParakeet : public ParakeetEngineInterface {
 public:
  FakeModelState state;
  shell::Task<bool> is_model_loaded() override { return state.loaded(); }
  shell::Task<std::optional<std::string>> get_current_model() override {
    auto guard = co_await state.lock.read();
    co_return state.model;
  }
  std::optional<std::string> try_get_current_model() override { return state.try_model(); }
  bool try_is_model_loaded() override { return state.try_loaded(); }
  shell::Task<util::Result<std::vector<ParakeetModelInfo>>> discover_models() override {
    co_return std::vector<ParakeetModelInfo>{};
  }
  shell::Task<util::Status> load_model(std::string name) override {
    auto guard = co_await state.lock.write();
    state.model = std::move(name);
    co_return util::ok();
  }
  shell::Task<util::Result<LocalTranscription>> transcribe_audio(std::vector<float>,
                                                                  std::optional<config::BatchAudioJob>) override {
    co_return util::fail("not used");
  }
};

}  // namespace corvane::transcription::testing
