/*
 * Emits a levels event once per tick while monitoring is on, and builds its JSON payload. `start`
 * takes a new generation number, waits one tick, hands the names to the watch hook and spawns
 * `run`, which keeps emitting while `current` holds for its number. The flag and the number are
 * atomics shared by the loop and its callers. `process_level_meter` wires the meter to one
 * `InputLevels` that the source and the watch hooks share.
 */
#include "audio/capture/level_meter.h"

#include "audio/capture/input_levels.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::capture {
namespace {

constexpr std::string_view kLogTarget = "corvane::app::level_meter";

}  // namespace

util::OrderedJson audio_levels_payload(std::chrono::system_clock::time_point now,
                                       const std::vector<std::string>& device_names, const LevelSource& source) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  util::OrderedJson levels = util::OrderedJson::array();
  for (const auto& name : device_names) {
    LevelReading reading = source ? source(name).value_or(LevelReading{}) : LevelReading{};
    util::OrderedJson entry = util::OrderedJson::object();
    entry["device_name"] = name;
    entry["device_type"] = "input";
    entry["rms_level"] = util::f32_for_answer(reading.rms_level);
    entry["peak_level"] = util::f32_for_answer(reading.peak_level);
    // The comparison is strict: an rms of 0.15 is active, one of exactly 0.1f is not.
    entry["is_active"] = reading.rms_level > 0.1f;
    levels.push_back(std::move(entry));
  }
  util::OrderedJson payload = util::OrderedJson::object();
  // A clock set before the epoch gives a negative count, which the unsigned cast alone would wrap
  // to a huge number: -5 is sent as 0.
  payload["timestamp"] = static_cast<std::uint64_t>(ms > 0 ? ms : 0);
  payload["levels"] = std::move(levels);
  return payload;
}

LevelMeter::LevelMeter(LevelSource source, LevelMeterClock clock, LevelWatch watch)
    : source_(std::move(source)), clock_(std::move(clock)), watch_(std::move(watch)) {}

shell::Task<void> LevelMeter::sleep(std::chrono::milliseconds duration) {
  if (clock_.sleep) {
    co_await clock_.sleep(duration);
  } else {
    co_await shell::sleep_for(duration);
  }
}

bool LevelMeter::current(std::uint64_t generation) const {
  return monitoring_.load(std::memory_order_acquire) && generation_.load(std::memory_order_acquire) == generation;
}

shell::Task<void> LevelMeter::start(shell::Shell& shell, std::vector<std::string> device_names) {
  CZ_INFO("Starting simplified audio level monitoring for devices: {}", util::redact_device(device_names));
  // fetch_add answers the old value, so adding 1 gives this start its own number. Of two starts
  // within one tick, numbered 1 and 2, the first wakes, finds 2 and returns without spawning a
  // loop.
  std::uint64_t generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  monitoring_.store(false, std::memory_order_release);
  co_await sleep(LEVEL_TICK);
  // A newer start during the pause owns the meter now.
  if (generation_.load(std::memory_order_acquire) != generation) co_return;
  if (watch_.watch) watch_.watch(device_names);
  monitoring_.store(true, std::memory_order_release);
  shell.runtime().spawn_task([self = shared_from_this(), &shell, names = std::move(device_names), generation]() mutable {
    return self->run(shell, std::move(names), generation);
  });
}

void LevelMeter::stop() {
  CZ_INFO("Stopping simplified audio level monitoring");
  monitoring_.store(false, std::memory_order_release);
  if (watch_.unwatch) watch_.unwatch();
}

shell::Task<void> LevelMeter::run(shell::Shell& shell, std::vector<std::string> device_names,
                                  std::uint64_t generation) {
  while (current(generation)) {
    co_await sleep(LEVEL_TICK);
    // A stop or a newer start may have come during the pause, so the loop checks again before it
    // emits.
    if (!current(generation)) break;
    auto now = clock_.wall_now ? clock_.wall_now() : std::chrono::system_clock::now();
    auto emitted = shell.emit(AUDIO_LEVELS_EVENT, audio_levels_payload(now, device_names, source_));
    if (!emitted) {
      CZ_ERROR("Failed to emit audio levels: {}", emitted.error());
      // The meter no longer runs, so it must not claim to.
      std::uint64_t expected = generation;
      // The exchange writes back the number it expects, so it changes nothing and serves as a
      // test: when a newer start has taken over, the flag is that start's and is left alone.
      if (generation_.compare_exchange_strong(expected, generation)) monitoring_.store(false, std::memory_order_release);
      break;
    }
  }
  CZ_INFO("Audio level monitoring task ended");
}

std::shared_ptr<LevelMeter> process_level_meter() {
  static const auto meter = [] {
    auto levels = std::make_shared<InputLevels>();
    LevelSource source = [levels](const std::string& name) -> std::optional<LevelReading> {
      auto level = levels->read(name);
      if (!level) return std::nullopt;
      return LevelReading{level->rms, level->peak};
    };
    LevelWatch watch;
    watch.watch = [levels](const std::vector<std::string>& names) {
      auto watched = levels->watch(names);
      // A failed watch is logged and the loop still runs; `read` then gives none, so the entries
      // carry zeros.
      if (!watched) CZ_WARN("Audio levels cannot be measured: {}", watched.error());
    };
    watch.unwatch = [levels] { levels->unwatch(); };
    return std::make_shared<LevelMeter>(std::move(source), LevelMeterClock{}, std::move(watch));
  }();
  return meter;
}

}  // namespace corvane::audio::capture
