/*
 * Holds the process-wide slots for the two speech engines and the replaceable factory that fills
 * the Parakeet one. The holders are function-local statics, built on first use and shared by all
 * callers; a factory must be installed before parakeet_init can succeed.
 */
#include "audio/transcription/providers/engine_slots.h"

namespace corvane::audio::transcription {
namespace {

struct FactoryHolder {
  std::mutex mutex;
  ParakeetEngineFactory factory;
};

FactoryHolder& factory_holder() {
  static FactoryHolder holder;
  return holder;
}

}  // namespace

EngineSlot<WhisperEngineInterface>& whisper_engine_slot() {
  static EngineSlot<WhisperEngineInterface> slot;
  return slot;
}

EngineSlot<ParakeetEngineInterface>& parakeet_engine_slot() {
  static EngineSlot<ParakeetEngineInterface> slot;
  return slot;
}

void install_parakeet_engine_factory(ParakeetEngineFactory factory) {
  auto& holder = factory_holder();
  std::lock_guard lock(holder.mutex);
  holder.factory = std::move(factory);
}

util::Status parakeet_init() {
  ParakeetEngineFactory factory;
  {
    // Copies the factory and releases the lock before the slot is filled, so building an engine
    // does not block install_parakeet_engine_factory.
    auto& holder = factory_holder();
    std::lock_guard lock(holder.mutex);
    factory = holder.factory;
  }
  auto filled = parakeet_engine_slot().fill_with([&]() -> util::Result<std::shared_ptr<ParakeetEngineInterface>> {
    if (!factory) return util::fail("the Parakeet engine is not part of this build");
    return factory();
  });
  if (!filled) return util::fail("Failed to initialize Parakeet engine: " + filled.error());
  return util::ok();
}

}  // namespace corvane::audio::transcription
