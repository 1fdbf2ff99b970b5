/*
 * Keeps the process's one analytics client and offers it in two ways: as shell commands and as
 * plain functions. init_analytics puts a new client in the slot, and disable_analytics revokes and
 * removes it; code that sends an event first copies the shared pointer out of the slot, so a swap
 * does not pull the client away from running work. The commands and track_event_best_effort send
 * on the runtime's blocking pool, while the plain track_event and track_meeting_ended block their
 * caller. Without a client, events are dropped and reported as success or as not delivered.
 */
#include "analytics/commands.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "util/log.h"

namespace corvane::analytics {
namespace {

constexpr std::string_view kLogTarget = "corvane::analytics::commands";
constexpr int AREA = 32;
using shell::AppParam;
using shell::Arg;
using shell::CommandMode;
using shell::OptArg;
using util::UsageProperties;
using ShellRef = std::reference_wrapper<shell::Shell>;
using PropertyArg = std::map<std::string, std::string>;

// Guards the client and each change of the off flag, so that turned_off_locked sees the two in
// step.
std::mutex g_slot_mutex;
// Null before the first init and after a disable or reset; the flag below tells the disabled case
// apart.
std::shared_ptr<AnalyticsClient> g_client;  // ANALYTICS_CLIENT
std::atomic<bool> g_explicitly_off{false};   // ANALYTICS_EXPLICITLY_OFF
// Separate from the slot lock. setup() hands out a copy, so the setup's functions run without this
// lock held.
std::mutex g_setup_mutex;
AnalyticsSetup g_setup;
std::atomic<shell::Runtime*> g_runtime{nullptr};

AnalyticsSetup setup() {
  std::lock_guard lock(g_setup_mutex);
  return g_setup;
}

// The caller must hold g_slot_mutex. A missing client alone does not count as off: before the
// first init the answer is false, which lets best-effort events wait for a client. A client that
// is disabled or has no service does count as off.
bool turned_off_locked() {
  if (g_explicitly_off.load()) return true;
  return g_client && (!g_client->config().enabled || !g_client->has_service_client());
}

// One usage event through the stored client on the blocking pool: null when there is no client (nothing built,
// nothing sent), else the client's answer. A plain function (see shell/runtime.h on coroutine arguments).
shell::Task<util::Status> send_event(shell::Shell& shell, std::string_view name,
                                     std::function<UsageProperties()> build) {
  // Chosen when the command is called, not when the work runs. If analytics is disabled in
  // between, this client has been revoked and drops the event itself.
  auto client = stored_client();
  // The name is copied because the view may not outlive the call. build runs on the pool, and only
  // with a client, so a timestamp it takes is that of the run.
  auto work = [client, name = std::string(name), build = std::move(build)]() -> util::Status {
    if (!client) return util::ok();
    return client->track_event(name, build());
  };
  return shell.runtime().spawn_blocking(std::move(work));
}

// The same for the three commands that answer whether the event reached the service (false without a client).
shell::Task<util::Result<bool>> send_event_outcome(shell::Shell& shell, std::string_view name,
                                                   std::function<UsageProperties()> build,
                                                   bool needs_user = false) {
  auto client = stored_client();
  auto work = [client, name = std::string(name), build = std::move(build), needs_user]() -> util::Result<bool> {
    if (!client) return false;
    if (needs_user && !client->user_id()) {
      CZ_WARN("Attempted to track daily active user before user identification");
      return false;
    }
    return client->track_event_outcome(name, build());
  };
  return shell.runtime().spawn_blocking(std::move(work));
}

// The time is taken when the returned function is called, and it replaces a "timestamp" already in
// the properties. That function returns a copy, so it can be called again.
std::function<UsageProperties()> stamped(UsageProperties properties = {}) {
  return [properties = std::move(properties)]() mutable {
    properties["timestamp"] = util::usage_timestamp();
    return properties;
  };
}

// A command whose event carries only "timestamp".
shell::CommandEntry timestamp_only(std::string command, std::string event) {
  return shell::command(
      std::move(command), CommandMode::Task, AREA,
      [event](ShellRef shell) { return send_event(shell, event, stamped()); }, AppParam{});
}

// A command whose event carries its text arguments under the given property names, and "timestamp".
template <class... Keys>
shell::CommandEntry texts(std::string command, std::string event, std::array<std::string_view, sizeof...(Keys)> names,
                          Keys... keys) {
  return shell::command(
      std::move(command), CommandMode::Task, AREA,
      [event, names](ShellRef shell, auto... values) {
        UsageProperties properties;
        // The fold runs left to right, so the first argument goes under names[0] and the second
        // under names[1]: for track_model_changed, "oldModel" ends up as "old_model". Names and
        // keys must be given in the same order; the array's size ties their counts together.
        std::size_t i = 0;
        ((properties[std::string(names[i++])] = std::move(values)), ...);
        return send_event(shell, event, stamped(std::move(properties)));
      },
      AppParam{}, Arg<std::string>{keys}...);
}

// Commands that control the client or send events named by the caller. Only
// start_analytics_session fails for want of a client; the others do nothing, answer false or
// answer success.
std::vector<shell::CommandEntry> consent_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command("init_analytics", CommandMode::Task, AREA, [] { init_analytics(); }));
  out.push_back(shell::command("disable_analytics", CommandMode::Task, AREA, [] { disable_analytics(); }));
  out.push_back(shell::command("is_analytics_enabled", CommandMode::Task, AREA, [] { return is_analytics_enabled(); }));
  out.push_back(shell::command(
      "start_analytics_session", CommandMode::Task, AREA,
      [](std::string user_id) -> util::Result<std::string> {
        auto client = stored_client();
        if (!client) return util::fail(std::string(CLIENT_NOT_INITIALIZED));
        return client->start_session(std::move(user_id));
      },
      Arg<std::string>{"userId"}));
  out.push_back(shell::command("end_analytics_session", CommandMode::Task, AREA, [] {
    if (auto client = stored_client()) client->end_session();
  }));
  out.push_back(shell::command("is_analytics_session_active", CommandMode::Task, AREA, [] {
    auto client = stored_client();
    return client && client->has_session();
  }));
  out.push_back(shell::command(
      "identify_user", CommandMode::Task, AREA,
      [](ShellRef shell, std::string user_id, std::optional<PropertyArg> properties) {
        // Taken at the call, as in send_event, so an init that follows does not redirect this user
        // to the new client.
        auto client = stored_client();
        auto work = [client, user_id = std::move(user_id), properties = std::move(properties)]() mutable {
          if (client) client->identify(std::move(user_id), std::move(properties));
        };
        return shell.get().runtime().spawn_blocking(std::move(work));
      },
      AppParam{}, Arg<std::string>{"userId"}, OptArg<PropertyArg>{"properties"}));
  out.push_back(shell::command(
      "track_event", CommandMode::Task, AREA,
      [](ShellRef shell, std::string name, std::optional<PropertyArg> properties) {
        // Here the client is looked up when the work runs, so one installed in the meantime
        // receives the event.
        auto work = [name = std::move(name), properties = std::move(properties)]() mutable {
          return track_event(name, std::move(properties));
        };
        return shell.get().runtime().spawn_blocking(std::move(work));
      },
      AppParam{}, Arg<std::string>{"eventName"}, OptArg<PropertyArg>{"properties"}));
  return out;
}

// Each command here sends one event of a fixed name. Plain text arguments can go through texts;
// numbers, flags and optional values need a handler of their own, because a property is a string.
std::vector<shell::CommandEntry> usage_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(timestamp_only("track_analytics_transparency_viewed", "analytics_transparency_viewed"));
  out.push_back(timestamp_only("track_analytics_enabled", "analytics_enabled"));
  // Has to be called before disable_analytics to be sent, since afterwards there is no client.
  out.push_back(timestamp_only("track_analytics_disabled", "analytics_disabled"));
  out.push_back(texts("track_feature_used", "feature_used", {"feature_name"}, "featureName"));
  out.push_back(shell::command(
      "track_settings_changed", CommandMode::Task, AREA,
      [](ShellRef shell, std::string type, std::string value) {
        return send_event(shell, "settings_changed", [type, value] {
          return util::settings_changed_properties(type, value);
        });
      },
      AppParam{}, Arg<std::string>{"settingType"}, Arg<std::string>{"newValue"}));
  out.push_back(texts("track_model_changed", "model_changed",
                      {"old_provider", "old_model", "new_provider", "new_model"}, "oldProvider", "oldModel",
                      "newProvider", "newModel"));
  out.push_back(shell::command(
      "track_custom_prompt_used", CommandMode::Task, AREA,
      [](ShellRef shell, std::uint64_t length) {
        // Sent as text: a length of 1200 becomes "1200".
        return send_event(shell, "custom_prompt_used", stamped({{"prompt_length", std::to_string(length)}}));
      },
      AppParam{}, Arg<std::uint64_t>{"promptLength"}));
  out.push_back(shell::command(
      "track_summary_generation_started", CommandMode::Task, AREA,
      [](ShellRef shell, std::string provider, std::string model, std::uint64_t length) {
        return send_event(shell, "summary_generation_started",
                          stamped({{"model_provider", std::move(provider)},
                                   {"model_name", std::move(model)},
                                   {"transcript_length", std::to_string(length)}}));
      },
      AppParam{}, Arg<std::string>{"modelProvider"}, Arg<std::string>{"modelName"},
      Arg<std::uint64_t>{"transcriptLength"}));
  out.push_back(shell::command(
      "track_summary_generation_completed", CommandMode::Task, AREA,
      [](ShellRef shell, std::string provider, std::string model, bool success,
         std::optional<std::uint64_t> duration, std::optional<std::string> error_code,
         std::optional<std::string> language) {
        // Absent optional values are passed on as they are, for the builder to deal with. Copying
        // by [=] lets it run after this handler has returned.
        return send_event(shell, "summary_generation_completed", [=] {
          return util::summary_generation_completed_properties(provider, model, success, duration, error_code,
                                                               language);
        });
      },
      AppParam{}, Arg<std::string>{"modelProvider"}, Arg<std::string>{"modelName"}, Arg<bool>{"success"},
      OptArg<std::uint64_t>{"durationSeconds"}, OptArg<std::string>{"errorCode"},
      OptArg<std::string>{"summaryLanguage"}));
  out.push_back(texts("track_summary_regenerated", "summary_regenerated", {"model_provider", "model_name"},
                      "modelProvider", "modelName"));
  out.push_back(texts("track_recording_started", "recording_started", {"meeting_id"}, "meetingId"));
  out.push_back(shell::command(
      "track_recording_stopped", CommandMode::Task, AREA,
      [](ShellRef shell, std::string meeting_id, std::optional<std::uint64_t> duration) {
        UsageProperties properties{{"meeting_id", std::move(meeting_id)}};
        // Without a duration the key is left out, while a duration of 0 is sent as "0".
        if (duration) properties["duration_seconds"] = std::to_string(*duration);
        return send_event(shell, "recording_stopped", stamped(std::move(properties)));
      },
      AppParam{}, Arg<std::string>{"meetingId"}, OptArg<std::uint64_t>{"durationSeconds"}));
  out.push_back(texts("track_meeting_started", "meeting_started", {"meeting_id"}, "meetingId"));
  out.push_back(texts("track_meeting_deleted", "meeting_deleted", {"meeting_id"}, "meetingId"));
  out.push_back(shell::command(
      "track_meeting_ended", CommandMode::Task, AREA,
      [](ShellRef shell, std::string transcription_provider, std::string transcription_model,
         std::string summary_provider, std::string summary_model, std::optional<double> total, double active,
         double pause, std::string mic, std::string system, std::uint64_t chunks, std::uint64_t segments,
         bool fatal) {
        // Filled by position, so the order must follow the fields of MeetingEndedValues.
        // Neighbours of the same type, such as the active and the pause duration, can be swapped
        // without a compile error.
        util::MeetingEndedValues values{std::move(transcription_provider), std::move(transcription_model),
                                        std::move(summary_provider),       std::move(summary_model),
                                        total,                             active,
                                        pause,                             std::move(mic),
                                        std::move(system),                 chunks,
                                        segments,                          fatal};
        auto work = [values = std::move(values)] { return track_meeting_ended(values); };
        return shell.get().runtime().spawn_blocking(std::move(work));
      },
      AppParam{}, Arg<std::string>{"transcriptionProvider"}, Arg<std::string>{"transcriptionModel"},
      Arg<std::string>{"summaryProvider"}, Arg<std::string>{"summaryModel"},
      OptArg<double>{"totalDurationSeconds"}, Arg<double>{"activeDurationSeconds"},
      Arg<double>{"pauseDurationSeconds"}, Arg<std::string>{"microphoneDeviceType"},
      Arg<std::string>{"systemAudioDeviceType"}, Arg<std::uint64_t>{"chunksProcessed"},
      Arg<std::uint64_t>{"transcriptSegmentsCount"}, Arg<bool>{"hadFatalError"}));
  out.push_back(shell::command(
      "track_app_updated", CommandMode::Task, AREA,
      [](ShellRef shell, std::string from, std::string to) {
        // Answers whether the event was delivered; false covers a missing client, a missing user,
        // a limited event and a failed request alike.
        return send_event_outcome(shell, "app_updated", [from, to] { return util::app_updated_properties(from, to); });
      },
      AppParam{}, Arg<std::string>{"fromVersion"}, Arg<std::string>{"toVersion"}));
  out.push_back(shell::command(
      "track_user_first_launch", CommandMode::Task, AREA,
      [](ShellRef shell) {
        return send_event_outcome(shell, "user_first_launch", [] {
          UsageProperties properties{{"timestamp", util::usage_timestamp()}};
          insert_analytics_app_version(properties);
          return properties;
        });
      },
      AppParam{}));
  out.push_back(shell::command(
      "track_daily_active_user", CommandMode::Task, AREA,
      [](ShellRef shell) {
        // The last argument checks for a user before the builder runs, so without one no
        // properties are made.
        return send_event_outcome(shell, "daily_active_user", util::daily_active_user_properties, true);
      },
      AppParam{}));
  return out;
}

}  // namespace

// Changes nothing in a client already stored; the next init and the next best-effort event read
// the new setup.
void set_analytics_setup(AnalyticsSetup next) {
  std::lock_guard lock(g_setup_mutex);
  g_setup = std::move(next);
}

// Goes back to an empty slot with the off flag cleared, as before the first init. The client is
// let go without being revoked, and the setup and the runtime stay.
void reset_analytics_state() {
  std::lock_guard lock(g_slot_mutex);
  g_client.reset();
  g_explicitly_off.store(false);
}

void install_analytics_runtime(shell::Runtime* runtime) { g_runtime.store(runtime); }

AnalyticsConfig enabled_analytics_config() {
  auto current = setup();
  return current.config ? current.config() : built_in_analytics_config();
}

std::shared_ptr<AnalyticsClient> stored_client() {
  std::lock_guard lock(g_slot_mutex);
  return g_client;
}

// Stricter than stored_client: a client that has no way to send gives null as well.
std::shared_ptr<AnalyticsClient> enabled_client() {
  std::lock_guard lock(g_slot_mutex);
  if (g_client && g_client->config().enabled && g_client->has_service_client()) return g_client;
  return nullptr;
}

bool analytics_turned_off() {
  std::lock_guard lock(g_slot_mutex);
  return turned_off_locked();
}

bool is_analytics_enabled() { return enabled_client() != nullptr; }

void init_analytics() {
  // Built before the slot is locked, so readers of the slot do not wait for the client to be set
  // up.
  auto made = AnalyticsClient::create(enabled_analytics_config(), setup().client);
  // Declared outside the locked block, so that if this is the last owner, the old client is
  // destroyed after the lock is released.
  std::shared_ptr<AnalyticsClient> previous;
  {
    std::lock_guard lock(g_slot_mutex);
    // The old client is released, not revoked: its events already under way run on.
    previous = std::exchange(g_client, std::move(made));
    // Clears an earlier disable. If the new client has no service, turned_off_locked still answers
    // true.
    g_explicitly_off.store(false);
  }
}

void disable_analytics() {
  std::shared_ptr<AnalyticsClient> previous;
  {
    std::lock_guard lock(g_slot_mutex);
    // Queued work may hold the same client, so dropping the slot's pointer alone would not stop
    // it. This takes the client's revocation lock inside the slot lock; the two must not be taken
    // the other way round.
    if (g_client) g_client->revoke_dispatches();
    previous = std::exchange(g_client, nullptr);
    g_explicitly_off.store(true);
  }
}

util::Status track_event(std::string_view name, std::optional<util::UsageProperties> properties) {
  auto client = stored_client();
  if (!client) return util::ok();
  return client->track_event(name, std::move(properties));
}

util::Status track_meeting_ended(const util::MeetingEndedValues& values) {
  auto client = stored_client();
  if (!client) return util::ok();
  return client->track_meeting_ended(values);
}

void track_event_best_effort(std::string name, util::UsageProperties properties) {
  if (analytics_turned_off()) return;
  shell::Runtime* runtime = g_runtime.load();
  if (!runtime) runtime = shell::Runtime::current();
  if (!runtime || runtime->stopped()) {
    CZ_DEBUG("No task runtime for analytics event '{}'; dropped", name);
    return;
  }
  const auto current = setup();
  struct Pending {
    std::string name;
    util::UsageProperties properties;
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(name), std::move(properties)});
  runtime->spawn_task([runtime, pending, interval = current.best_effort_interval,
                       attempts = current.best_effort_attempts]() -> shell::Task<void> {
    // With attempts at 3, the client and its user are looked for at once, after one interval and
    // after two, and then the event is dropped. At least one look is made, since the count is
    // tested after it.
    for (int attempt = 1;; ++attempt) {
      // Asked again on each pass, so turning analytics off ends the waiting at the next one.
      if (analytics_turned_off()) co_return;
      auto client = enabled_client();
      if (client && client->user_id()) {
        // The event is sent once: the result is ignored, and nothing is repeated if it is limited
        // or the request fails.
        auto work = [client, pending] { (void)client->track_event(pending->name, pending->properties); };
        co_await runtime->spawn_blocking(std::move(work));
        co_return;
      }
      if (attempt >= attempts) co_return;
      co_await shell::sleep_for(interval);
    }
  });
}

std::vector<shell::CommandEntry> analytics_commands() {
  auto out = consent_commands();
  for (auto& entry : usage_commands()) out.push_back(std::move(entry));
  return out;
}

}  // namespace corvane::analytics
