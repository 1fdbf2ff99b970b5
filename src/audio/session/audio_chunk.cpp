/*
 * Names device types and builds the flush chunk, whose other fields keep their AudioChunk
 * defaults.
 */
#include "audio/session/audio_chunk.h"

namespace corvane::audio::session {

std::string_view debug_name(DeviceType type) { return type == DeviceType::System ? "System" : "Microphone"; }

AudioChunk flush_marker() {
  AudioChunk chunk;
  chunk.chunk_id = FLUSH_CHUNK_ID;
  return chunk;
}

}  // namespace corvane::audio::session
