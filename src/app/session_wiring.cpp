#include "app/session_wiring.h"

#include "app/crash_evidence.h"
#include "audio/recording/heartbeat.h"
#include "audio/session/facade.h"
#include "config/batch_audio_slot.h"
#include "database/free_edition_import.h"
#include "database/transcripts_repository.h"
#include "parakeet_engine/commands.h"

namespace corvane::app {
namespace {

// The batch-audio slot's view of the session: the owner's word (its low 32 bits hold the code and both flags)
// the transfer flag and the Parakeet engine; the other engines and the batch flags stay idle until their areas
// install theirs.
class OwnerBatchAudioEnvironment final : public config::IdleBatchAudioEnvironment {
 public:
  std::uint32_t phase_word() const override {
    return static_cast<std::uint32_t>(audio::session::owner().phase_word() & 0xFF);
  }
  void submit_start_failed() override { audio::session::start_released(); }
  bool transfer_in_progress() const override { return audio::session::TRANSFER_IN_PROGRESS.load(); }
  std::shared_ptr<config::LocalParakeetEngine> parakeet_engine() override {
    return ::corvane::parakeet_engine::commands::local_parakeet_engine();
  }
};

}  // namespace

void install_session_owner() {
  auto& owner = audio::session::owner();
  owner.update_hooks([](audio::session::OwnerHooks& hooks) {
    hooks.mark_recording = [](bool recording) { crash_evidence::mark_recording(recording); };
  });
  audio::recording::install_heartbeat_hooks(owner);
  config::install_batch_audio_environment(std::make_shared<OwnerBatchAudioEnvironment>());
  database::install_destructive_ops_gate(database::DestructiveOpsGate{
      [] { return audio::session::recording_blocks_destructive_ops(); }, &audio::session::TRANSFER_IN_PROGRESS,
      &audio::session::TRANSFER_KIND});
  database::set_deleted_meeting_check(
      [](const std::string& id) { return audio::session::owner().cells().was_deleted(id); });
}

}  // namespace corvane::app
