/*
 * Reduces chunks to length and level figures and folds a batch of them into one summary. The
 * batcher passes each gathered batch to `summarize_audio_metrics`, which expects the records in
 * time order.
 */
#include "audio/pipeline/audio_metrics.h"

#include <cmath>

namespace corvane::audio::pipeline {

// 480 samples at 48,000 Hz give 480 / 48,000 × 1000 = 10 ms. An empty chunk keeps level 0 instead
// of dividing by zero.
AudioMetric make_audio_metric(std::uint64_t chunk_id, std::span<const float> samples, std::uint32_t sample_rate,
                              std::chrono::steady_clock::time_point at) {
  AudioMetric metric;
  metric.at = at;
  metric.chunk_id = chunk_id;
  metric.samples = samples.size();
  metric.duration_ms = sample_rate == 0 ? 0.0 : static_cast<double>(samples.size()) / sample_rate * 1000.0;
  if (!samples.empty()) {
    double sum = 0.0;
    for (float s : samples) sum += std::fabs(s);
    metric.mean_abs_level = static_cast<float>(sum / static_cast<double>(samples.size()));
  }
  return metric;
}

AudioMetricsSummary summarize_audio_metrics(const std::vector<AudioMetric>& batch) {
  AudioMetricsSummary summary;
  if (batch.empty()) return summary;
  double level_sum = 0.0;
  for (const auto& m : batch) {
    summary.total_samples += m.samples;
    summary.total_duration_ms += m.duration_ms;
    level_sum += m.mean_abs_level;
  }
  summary.count = batch.size();
  summary.mean_level = static_cast<float>(level_sum / static_cast<double>(batch.size()));
  // Runs from first to last record: 50 records 10 ms apart span 0.49 s, about 102 chunks per
  // second. A batch of one spans zero and reports a rate of 0.
  summary.window = batch.back().at - batch.front().at;
  double seconds = std::chrono::duration<double>(summary.window).count();
  summary.chunks_per_second = seconds > 0.0 ? static_cast<double>(summary.count) / seconds : 0.0;
  return summary;
}

AudioMetricsBatcher::AudioMetricsBatcher(boost::asio::any_io_executor executor, std::size_t batch_size,
                                         std::chrono::steady_clock::duration timeout)
    : processor_(std::move(executor), batch_size, timeout, summarize_audio_metrics) {}

}  // namespace corvane::audio::pipeline
