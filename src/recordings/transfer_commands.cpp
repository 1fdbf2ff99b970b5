/*
 * Turns a transfer request from the shell into one blocking call of transfer, and reports the size
 * and free space of the current root. A request is refused while a recording blocks it or another
 * transfer holds the claim, and a move also while background batch work runs. Progress goes out as
 * "start", throttled "staging" and finally "done" events, the last on success only. The probes are
 * shared state behind a mutex, and replacing them changes the clocks and machine checks used by
 * later calls.
 */
#include "recordings/transfer_commands.h"

#include <fmt/chrono.h>

#include <exception>
#include <mutex>

#include "audio/recordings_location/retention.h"
#include "audio/session/transfer_guard.h"
#include "config/recording_preferences.h"
#include "recordings/leftover.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::recordings::transfer_commands";

std::mutex g_probes_mutex;
TransferCommandProbes g_probes;

// Returns a copy made under the lock, so a command keeps one consistent set even if the probes are
// replaced while it runs.
TransferCommandProbes probes() {
  std::lock_guard lock(g_probes_mutex);
  return g_probes;
}

util::Json phase(std::string_view name) {
  util::Json payload = util::Json::object();
  payload["phase"] = name;
  return payload;
}

void emit_progress(shell::Shell& shell, const util::Json& payload) {
  // Progress is only informative, so a failed emit is logged and the transfer carries on.
  if (auto sent = shell.emit(TRANSFER_PROGRESS_EVENT, util::OrderedJson(payload)); !sent) {
    CZ_DEBUG("transfer: could not emit progress ({})", sent.error());
  }
}

}  // namespace

void set_transfer_command_probes(TransferCommandProbes replacement) {
  std::lock_guard lock(g_probes_mutex);
  g_probes = std::move(replacement);
}

// The time is formatted in UTC with whole seconds, so the local time zone does not affect a
// backup's name.
std::string backup_stamp(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(when)));
}

util::Result<util::Json> transfer_recordings_command(shell::Shell& shell, const database::Pool& pool,
                                                     std::string_view mode_text, const std::string& destination,
                                                     bool overwrite) {
  const TransferCommandProbes machine = probes();
  if (machine.transfer.recording_blocks && machine.transfer.recording_blocks()) {
    return util::fail(std::string(TRANSFER_RECORDING_REFUSAL));
  }
  auto mode = parse_transfer_mode(mode_text);
  if (!mode) return util::fail(mode.error());
  // The claim stays in scope until the command returns, so early returns and exceptions release it
  // too. The background check for a move runs with it held.
  auto claim = audio::session::TransferInProgressGuard::try_claim(audio::session::TransferKind::Transfer);
  if (!claim) return util::fail(std::string(TRANSFER_RUNNING_REFUSAL));
  if (*mode == TransferMode::Move && audio::recordings_location::background_batch_work_running()) {
    return util::fail(std::string(MOVE_BACKGROUND_REFUSAL));
  }

  const fs::path source = config::get_recordings_root(shell.stores());
  const std::string stamp = backup_stamp(machine.wall_now());
  CZ_INFO("transfer_recordings: mode={} src={} dst={}", transfer_mode_name(*mode), util::redact_path(source),
          util::redact_path(destination));
  emit_progress(shell, phase("start"));

  // A std::function may be copied, and the shared pointer makes all copies use one throttle.
  // Copies with a throttle each would let events through more often.
  auto throttle = std::make_shared<ProgressThrottle>(machine.steady_now);
  TransferContext context;
  context.stores = &shell.stores();
  context.pool = &pool;
  context.probes = machine.transfer;
  context.progress = [&shell, throttle](std::uint64_t copied, std::uint64_t total) {
    if (!throttle->pass()) return;
    util::Json payload = phase("staging");
    payload["bytesCopied"] = copied;
    payload["bytesTotal"] = total;
    emit_progress(shell, payload);
  };

  std::expected<Committed, TransferError> done;
  try {
    done = transfer(*mode, source, destination, overwrite, stamp, context);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary error text here, so it does not escape into the shell.
    return util::fail(std::string("transfer task failed to join: ") + e.what());
  }
  if (!done) {
    if (done.error().kind == TransferError::Kind::DestinationExists) {
      // The fixed prefix lets the caller tell this case from other failures and read the folder's
      // path after the colon.
      return util::fail("DESTINATION_EXISTS:" + util::utf8_lossy(done.error().target.native()));
    }
    return util::fail(done.error().message);
  }
  // Recorded before "done" is sent, so the old tree is already noted when the move is announced as
  // finished.
  if (done->leftover) add_leftover_source(shell.stores(), *done->leftover);
  emit_progress(shell, phase("done"));
  util::Json answer = util::Json::object();
  answer["finalDir"] = util::utf8_lossy(done->target.native());
  answer["files"] = done->verified_files;
  answer["bytes"] = done->verified_bytes;
  return answer;
}

util::Json recordings_location_info(shell::KvStores& stores) {
  const fs::path root = config::get_recordings_root(stores);
  auto manifest = build_manifest(root);
  const auto free = probes().transfer.available_space ? probes().transfer.available_space(root) : std::nullopt;
  util::Json out = util::Json::object();
  out["path"] = util::utf8_lossy(root.native());
  // An unreadable tree is reported as size 0, while unknown free space becomes null and so stays
  // distinct from a full disk.
  out["totalSizeBytes"] = manifest ? manifest->total_bytes : 0;
  out["freeSpaceBytes"] = free ? util::Json(*free) : util::Json(nullptr);
  return out;
}

}  // namespace corvane::recordings
