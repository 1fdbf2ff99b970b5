// Test support for driving whole recordings through the start and stop roads on the scripted audio host: the
// host with one microphone and one output, manager dependencies whose speech detectors find speech on a fixed
// rhythm, and the transcript update a faked live worker sends for each speech segment.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "audio/session/audio_chunk.h"
#include "audio/session/recording_manager.h"
#include "audio/session/start/start_road.h"
#include "audio/session/transcription_task.h"
#include "audio/testing/fake_host.h"
#include "audio/tests/scripted_vad_runner.h"
#include "speech/batch/transcript_update.h"

namespace corvane::audio::testing {

// "Desk Mic" (mono, a 300 Hz tone) and "Default System Audio" (stereo, 500 Hz), both 48 kHz f32 and the defaults.
inline void add_desk_devices(FakeHost& host) {
  host.add_device({.id = "mic", .name = "Desk Mic", .input = true, .output = false,
                   .config = {1, 48000, SampleFormat::F32, 480}, .source = FakeSource::tone(300.0)});
  host.add_device({.id = "out", .name = "Default System Audio", .input = false, .output = true,
                   .config = {2, 48000, SampleFormat::F32, 480}, .source = FakeSource::tone(500.0)});
  host.set_default_input("mic");
  host.set_default_output("out");
}

inline std::shared_ptr<FakeHost> desk_host() {
  auto host = std::make_shared<FakeHost>();
  add_desk_devices(*host);
  return host;
}

// A manager on `host` that never sleeps or wakes a real route, reads no feature flags, and whose detectors find
// speech in every 1.2 s: 30 chunks of 30 ms out of 40.
inline session::ManagerDeps scripted_manager_deps(std::shared_ptr<capture::AudioHost> host) {
  session::ManagerDeps d;
  d.host = std::move(host);
  d.sleep = [](std::chrono::milliseconds) {};
  d.wake = [](const std::string&, capture::ResourceRegistry) { return util::ok(); };
  d.flags = [] { return std::vector<config::feature_flags::FlagEntry>{}; };
  auto script = [](std::size_t i, std::span<const float>) -> util::Result<std::vector<pipeline::VadTransition>> {
    if (i % 40 == 0) return std::vector<pipeline::VadTransition>{pipeline::testing::start_at(i)};
    if (i % 40 == 30) return std::vector<pipeline::VadTransition>{pipeline::testing::end_at(i - 30, i)};
    return std::vector<pipeline::VadTransition>{};
  };
  d.pipeline_seams.vad_creator = pipeline::vad_creator(pipeline::testing::scripted_factory(script));
  d.pipeline_seams.channel_runner_factory = pipeline::testing::scripted_factory(script);
  d.pipeline_seams.vad_settings = config::vad_config::VadConfigData{};
  return d;
}

// The "transcript-update" payload a faked live worker sends for speech chunk `chunk` as its `seq`-th update.
inline util::OrderedJson fake_transcript_update(const session::AudioChunk& chunk, std::uint64_t seq) {
  speech::batch::TranscriptUpdate u;
  u.text = "words " + std::to_string(seq);
  u.timestamp = "10:00:00";
  u.source = "Audio";
  u.sequence_id = seq;
  u.audio_start_time = chunk.timestamp;
  u.audio_end_time = chunk.timestamp + static_cast<double>(chunk.data.size()) / 16000.0;
  u.duration = u.audio_end_time - u.audio_start_time;
  return speech::batch::to_json(u);
}

// Start services for a recording on `host` into `root` with audio saving on, and no microphone check, start
// guard, meeting row or live worker (the caller sets its own).
inline session::StartServices desk_start_services(std::shared_ptr<capture::AudioHost> host,
                                                  std::filesystem::path root) {
  session::StartServices s;
  s.verify_microphone = [] { return util::ok(); };
  s.acquire_guard = []() -> util::Result<std::shared_ptr<void>> { return std::shared_ptr<void>(); };
  s.auto_save = [](shell::Shell&) { return true; };
  s.recordings_root = [root](shell::Shell&) { return root; };
  s.insert_row = [](shell::Shell&, const std::string&, const std::string&, const std::optional<std::string>&) {
    return util::ok();
  };
  s.manager_deps = [host] { return scripted_manager_deps(host); };
  return s;
}

// desk_start_services with a faked live worker on `worker` (the caller joins it): one "transcript-update" per
// speech chunk, its task in `owner`'s slot, finished when the chunks end.
inline session::StartServices faked_worker_start_services(session::SessionOwner& owner,
                                                          std::shared_ptr<capture::AudioHost> host,
                                                          std::filesystem::path root, std::thread& worker) {
  auto s = desk_start_services(std::move(host), std::move(root));
  s.start_worker = [&owner, &worker](shell::Shell& sh, session::AudioChunkReceiver receiver) {
    auto task = std::make_shared<session::TranscriptionTask>();
    owner.install_transcription_task(task);
    worker = std::thread([&sh, task, receiver = std::move(receiver)]() mutable {
      std::uint64_t seq = 0;
      while (auto chunk = receiver.blocking_receive()) {
        if (!chunk->is_marker()) (void)sh.emit("transcript-update", fake_transcript_update(*chunk, seq++));
      }
      task->finish(util::ok());
    });
  };
  return s;
}

}  // namespace corvane::audio::testing
