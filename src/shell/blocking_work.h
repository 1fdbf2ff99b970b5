// Blocking work of the commands, run on the runtime's blocking pool; an exception of the work becomes its error
// text. The work handed to the pool captures only a pointer, and the state stays owned by the awaiting frame
// until the work has ended (runtime.h's coroutine-temporary rule: a work object with its own heap state was freed
// twice by the pool's hand-over).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::shell {

inline std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

template <class R>
Task<util::Result<R>> on_blocking_pool(Runtime& runtime, std::function<util::Result<R>()> work) {
  auto owner = std::make_shared<std::function<util::Result<R>()>>(std::move(work));
  auto* raw = owner.get();
  util::Result<R> result = co_await runtime.spawn_blocking([raw]() -> util::Result<R> {
    try {
      return (*raw)();
    } catch (...) {
      return util::fail(exception_text(std::current_exception()));
    }
  });
  co_return result;
}

template <class R>
Task<util::Result<R>> on_blocking_pool(Shell& shell, std::function<util::Result<R>()> work) {
  return on_blocking_pool<R>(shell.runtime(), std::move(work));
}

}  // namespace corvane::shell
