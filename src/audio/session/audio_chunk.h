// The record that travels on every audio channel of a recording: from the live threads to the pipeline, and from
// the pipeline to the transcription worker and to the recording saver. A chunk holds mono samples at 16 kHz on
// the recording's timeline, or no samples at all when it is a control marker. The eleven highest chunk ids are
// reserved for markers; the highest is the flush marker, which the stop sends to make the pipeline flush what it
// still holds.
//
// `AudioChunkSender` / `AudioChunkReceiver` are the ends of the unbounded chunk channel (shell/channel_ends.h):
// copies of the sender share one registration, the channel closes when the last copy is dropped, and a send
// fails once the receiver is gone.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/channel_ends.h"

namespace corvane::audio::session {

enum class DeviceType : std::uint8_t { Microphone = 0, System = 1 };
std::string_view debug_name(DeviceType type);  // "Microphone", "System"

inline constexpr std::uint32_t CHUNK_SAMPLE_RATE = 16000;
inline constexpr std::uint64_t FLUSH_CHUNK_ID = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t FIRST_MARKER_CHUNK_ID = FLUSH_CHUNK_ID - 10;

struct AudioChunk {
  std::vector<float> data;                  // mono samples; empty in markers
  std::optional<std::string> device_label;  // "mic" / "system" on per-channel speech segments only
  double timestamp = 0.0;                   // start of the block on the recording's timeline, seconds
  std::uint64_t chunk_id = 0;
  std::uint32_t sample_rate = CHUNK_SAMPLE_RATE;
  DeviceType device_type = DeviceType::Microphone;

  bool is_marker() const { return chunk_id >= FIRST_MARKER_CHUNK_ID; }
  bool is_flush() const { return chunk_id == FLUSH_CHUNK_ID; }
};

// The flush marker: no samples, no label, timestamp 0, id u64::MAX, 16 kHz, microphone.
AudioChunk flush_marker();

using AudioChunkSender = shell::Sender<AudioChunk>;
using AudioChunkReceiver = shell::Receiver<AudioChunk>;
inline std::pair<AudioChunkSender, AudioChunkReceiver> make_chunk_channel() {
  return shell::make_channel<AudioChunk>();
}

}  // namespace corvane::audio::session
