/*
 * Two pieces of in-process plumbing are implemented here: the one-time answer of a page call, and
 * the listeners of application events. Copies of a responder share one channel, and every way of
 * answering first goes through claim, which lets a single caller take the sinks. Listeners sit in
 * one list in order of registration, and notify works from a snapshot of it. In both, the mutex
 * guards only the bookkeeping: sinks and listeners run after it is released.
 */
#include "shell/shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "util/log.h"

namespace corvane::shell {

namespace {
constexpr std::string_view kLogTarget = "corvane::shell";
}  // namespace

bool is_own_page(const CallerIdentity& caller) {
  return caller.top_frame && caller.origin == APP_ORIGIN && !caller.window_label.empty();
}

std::string command_not_found_message(std::string_view command) { return fmt::format("Command {} not found", command); }

struct Responder::Channel {
  std::mutex mutex;
  Sink sink;
  WrittenSink written;
  bool answered = false;
};

Responder::Responder(Sink sink, WrittenSink written) : channel_(std::make_shared<Channel>()) {
  channel_->sink = std::move(sink);
  channel_->written = std::move(written);
}

bool Responder::claim(Sink& sink, WrittenSink& written) const {
  // A default-constructed responder has no channel, so its answers are dropped silently.
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  if (channel_->answered) return false;
  // Set under the lock, so of two threads answering at once just one gets the sinks.
  channel_->answered = true;
  sink = std::move(channel_->sink);
  written = std::move(channel_->written);
  return true;
}

void Responder::answer(InvokeOutcome outcome) const {
  Sink sink;
  WrittenSink written;
  if (!claim(sink, written)) return;
  if (sink) sink(std::move(outcome));
}

void Responder::resolve_written(util::JsonText value) const {
  Sink sink;
  WrittenSink written;
  if (!claim(sink, written)) return;
  if (written) {
    written(std::move(value));
    return;
  }
  // The call already counts as answered here, even with no sink to receive it.
  if (!sink) return;
  auto tree = value.parse();
  if (!tree) {
    // A writer's fault, never the page's: the call still ends, with the reason.
    CZ_ERROR("A written command answer is not valid JSON: {}", tree.error());
    sink(InvokeOutcome(std::unexpect, OrderedJson("the answer is not valid JSON: " + tree.error())));
    return;
  }
  sink(InvokeOutcome(std::move(*tree)));
}

void Responder::resolve(OrderedJson value) const { answer(InvokeOutcome(std::move(value))); }

// Both sides of the outcome are OrderedJson, so std::unexpect is what marks this value as a
// rejection.
void Responder::reject(OrderedJson value) const { answer(InvokeOutcome(std::unexpect, std::move(value))); }

bool Responder::answered() const {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  return channel_->answered;
}

std::uint64_t BackendListeners::listen(std::string_view event, Listener listener) {
  std::lock_guard lock(mutex_);
  // Ids are not reused, so a stale id cannot remove a later listener.
  auto id = next_id_++;
  entries_.push_back({id, std::string(event), std::make_shared<Listener>(std::move(listener))});
  return id;
}

bool BackendListeners::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

void BackendListeners::notify(std::string_view event, const OrderedJson& payload) {
  // The shared pointers keep a listener alive while it runs, even if it unlistens itself. One
  // added during the round waits for the next notify.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> due;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e.event == event) due.emplace_back(e.id, e.listener);
  }
  for (const auto& [id, listener] : due) {
    {
      // Skip a listener removed by an earlier one of this round.
      std::lock_guard lock(mutex_);
      if (std::none_of(entries_.begin(), entries_.end(), [id = id](const Entry& e) { return e.id == id; })) continue;
    }
    (*listener)(payload);
  }
}

std::size_t BackendListeners::count(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.event == event; }));
}

}  // namespace corvane::shell
