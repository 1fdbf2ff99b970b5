/*
 * Owns the process-wide engine slots and the installable functions that fill them. Both init calls
 * copy their function out under the holder's lock and run it after releasing that lock, so a slow
 * start does not block an install. The Parakeet factory only returns an engine, which the slot
 * stores; the Whisper init is left to fill its slot itself.
 */
#include "transcription/providers/engine_slots.h"

namespace corvane::transcription {
namespace {

struct FactoryHolder {
  std::mutex mutex;
  ParakeetEngineFactory factory;
  WhisperInit whisper_init;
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
    auto& holder = factory_holder();
    std::lock_guard lock(holder.mutex);
    factory = holder.factory;
  }
  // Concurrent callers get one engine: the second waits on the slot's mutex, then finds it filled.
  // The factory must not use this slot itself, as that mutex is not recursive. With an engine
  // present the lambda never runs, so a missing factory is no error then.
  auto filled = parakeet_engine_slot().fill_with([&]() -> util::Result<std::shared_ptr<ParakeetEngineInterface>> {
    if (!factory) return util::fail("the Parakeet engine is not part of this build");
    return factory();
  });
  if (!filled) return util::fail("Failed to initialize Parakeet engine: " + filled.error());
  return util::ok();
}

void install_whisper_init(WhisperInit init) {
  auto& holder = factory_holder();
  std::lock_guard lock(holder.mutex);
  holder.whisper_init = std::move(init);
}

util::Status whisper_init() {
  WhisperInit init;
  {
    auto& holder = factory_holder();
    std::lock_guard lock(holder.mutex);
    init = holder.whisper_init;
  }
  // An installed init runs even when the slot is already filled, and its status is passed on
  // unchanged.
  if (init) return init();
  if (whisper_engine_slot().get()) return util::ok();
  return util::fail("the Whisper engine is not part of this build");
}

std::string_view status_name(WhisperModelEntry::Status status) {
  switch (status) {
    case WhisperModelEntry::Status::Available: return "Available";
    case WhisperModelEntry::Status::Missing: return "Missing";
    case WhisperModelEntry::Status::Downloading: return "Downloading";
    case WhisperModelEntry::Status::Error: return "Error";
    case WhisperModelEntry::Status::Corrupted: return "Corrupted";
  }
  return "Missing";
}

}  // namespace corvane::transcription
