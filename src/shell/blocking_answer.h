// A command body run on the runtime's blocking pool, with its JSON answer built there too (a large record costs
// no runtime thread), so the runtime's threads never wait for the database or a file. `work` returns a
// util::Result<T>: an error is the command's message text, void answers null, any other T answers to_json(T),
// found by argument-dependent lookup in T's namespace.
//
//   return on_blocking_pool(shell, [id, app] { return build_meeting_speakers_response(pool, id); });
//
// A plain function, not a coroutine: the work is handed straight to spawn_blocking, which owns it from there (see
// shell/runtime.h for why).
#pragma once

#include <type_traits>
#include <utility>

#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::shell {

template <class T>
util::Result<OrderedJson> answer_of(util::Result<T> body) {
  if (!body) return util::fail(body.error());
  if constexpr (std::is_void_v<T>) {
    return OrderedJson(nullptr);
  } else {
    return to_json(*body);
  }
}

template <class Work>
Task<util::Result<OrderedJson>> on_blocking_pool(Shell& shell, Work work) {
  return shell.runtime().spawn_blocking(
      [work = std::move(work)]() mutable -> util::Result<OrderedJson> { return answer_of(work()); });
}

}  // namespace corvane::shell
