#include "shell/shell.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

namespace corvane::shell {

bool is_own_page(const CallerIdentity& caller) {
  return caller.top_frame && caller.origin == APP_ORIGIN && !caller.window_label.empty();
}

std::string command_not_found_message(std::string_view command) { return fmt::format("Command {} not found", command); }

struct Responder::Channel {
  std::mutex mutex;
  Sink sink;
  bool answered = false;
};

Responder::Responder(Sink sink) : channel_(std::make_shared<Channel>()) { channel_->sink = std::move(sink); }

void Responder::answer(InvokeOutcome outcome) const {
  if (!channel_) return;
  Sink sink;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->answered) return;
    channel_->answered = true;
    sink = std::move(channel_->sink);
  }
  if (sink) sink(std::move(outcome));
}

void Responder::resolve(OrderedJson value) const { answer(InvokeOutcome(std::move(value))); }

void Responder::reject(OrderedJson value) const { answer(InvokeOutcome(std::unexpect, std::move(value))); }

bool Responder::answered() const {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  return channel_->answered;
}

}  // namespace corvane::shell
