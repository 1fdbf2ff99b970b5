// The microphone's input stream: `build_stream` takes the capture's ring producer, picks the data callback for the
// device's default sample format (f32 as is; i16 / 32767, i32 / 2^31, i8 / 127 through the producer's scratch) and
// builds (does not start) the host's input stream at the default buffer size. The data callback writes each buffer
// into the track rings with its capture time; a buffer whose capture time cannot be formed is written with the
// invalid-time flag instead of a time. Both callbacks keep the stream's `CaptureCounter`: the data callback counts
// samples and stamps the first non-empty buffer, the error callback stamps the first error that is not an overrun;
// every report then goes to the capture's error handling.
//
// Errors: "Capture ring was already taken" (a second build on one capture), "Unsupported sample format: {}" (U8,
// U16, I24, I64, F64), and the host's build error. A failed build loses the producer; a new stream builds a new
// capture.
//
// The data callback runs on the host's real-time thread: no lock, no allocation, no log; one atomic addition per
// buffer and one clock reading for the first non-empty buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/capture/audio_host.h"
#include "audio/pipeline/audio_capture.h"
#include "audio/recording/capture_counter.h"
#include "util/result.h"

namespace corvane::audio::capture {

using MillisNow = std::function<std::uint64_t()>;  // unset: the metrics clock

// The data callback for one sample format, writing into `producer`. Errors: "Unsupported sample format: {}".
util::Result<DataCallback> make_data_callback(SampleFormat format, RingProducer producer,
                                              std::shared_ptr<recording::CaptureCounter> counter,
                                              MillisNow now_ms = {});

util::Result<std::unique_ptr<HostStream>> build_stream(AudioHost& host, const HostDevice& device,
                                                       const StreamConfig& config,
                                                       const pipeline::AudioCapture& capture,
                                                       std::shared_ptr<recording::CaptureCounter> counter,
                                                       MillisNow now_ms = {});

}  // namespace corvane::audio::capture
