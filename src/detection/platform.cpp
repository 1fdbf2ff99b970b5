#include "detection/platform.h"

#include <exception>

namespace corvane::detection {
namespace {

using Answer = util::Result<std::vector<DetectedApp>>;

// Only a pointer crosses into the coroutine (shell/runtime.h's coroutine-temporary rule).
shell::Task<Answer> await_answer(std::shared_ptr<shell::Channel<Answer>>* owned, const shell::CancelToken& token) {
  std::unique_ptr<std::shared_ptr<shell::Channel<Answer>>> answer(owned);
  auto received = co_await shell::receive(**answer, token);
  if (!received) co_return util::fail(std::string("Task join error: the probe ended without an answer"));
  co_return std::move(*received);
}

}  // namespace

shell::Task<Answer> detect_mic_usage(shell::Runtime& runtime, std::shared_ptr<PlatformDetector> platform,
                                     std::vector<std::string> patterns, const shell::CancelToken& token,
                                     std::function<void()> on_end) {
  // The answer travels through a channel rather than the blocking pool's own await, so that the waiting task can
  // leave (watchdog, stop) while the probe still runs.
  auto answer = std::make_shared<shell::Channel<Answer>>(1);
  runtime.spawn_blocking_detached(
      [platform = std::move(platform), patterns = std::move(patterns), answer, on_end = std::move(on_end)] {
        Answer result;
        try {
          result = platform->detect_mic_usage_blocking(patterns);
        } catch (const std::exception& e) {
          result = util::fail(std::string("Task join error: ") + e.what());
        } catch (...) {
          result = util::fail(std::string("Task join error: unknown failure"));
        }
        if (on_end) on_end();
        answer->send(std::move(result));
      });
  return await_answer(new std::shared_ptr<shell::Channel<Answer>>(std::move(answer)), token);
}

}  // namespace corvane::detection
