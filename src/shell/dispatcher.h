// Command dispatch: the table of named commands that the page may call and the dispatcher that the shell hands
// every call to. A command is a handler with an ordered parameter list (page arguments under camelCase keys,
// shared state looked up by type, the application handle, the caller); its mode is task (runs as its own task on
// the shell's runtime, answered when it ends) or immediate (runs inside the dispatch call). The dispatcher
// answers only the application's own pages (app origin, top frame); other callers are refused.
//
//   table.add(shell::command("dismiss_transcript_gap", CommandMode::Task, 2,
//       [](std::string meeting_id, std::shared_ptr<AppState> app) -> Status { ... },
//       shell::Arg<std::string>{"meetingId"}, shell::StateParam<AppState>{"state"}));
#pragma once

#include <fmt/format.h>

#include <exception>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/runtime.h"
#include "shell/shell.h"
#include "shell/state.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::shell {

enum class CommandMode { Task, Immediate };

// A handler's outcome: the answer value, or the message text the call is rejected with.
using CommandOutcome = std::expected<OrderedJson, std::string>;
// The outcome of the few commands whose rejection is a JSON record ({"code": ...}) rather than a message text;
// their parameter errors are still rejected as message texts.
using ValueOutcome = InvokeOutcome;
// The outcome of a command that writes its answer straight to JSON text (a large one, such as a long transcript):
// the written answer, or the message text the call is rejected with.
using WrittenOutcome = std::expected<util::JsonText, std::string>;

// What a handler's parameters are read from.
struct CallContext {
  Shell& shell;
  std::string_view command;
  const InvokeBody& body;
  const CallerIdentity& caller;
};

using SyncHandler = std::function<CommandOutcome(CallContext&)>;
using AsyncHandler = std::function<Task<CommandOutcome>(CallContext&)>;
using AsyncValueHandler = std::function<Task<ValueOutcome>(CallContext&)>;
using AsyncWrittenHandler = std::function<Task<WrittenOutcome>(CallContext&)>;

struct CommandEntry {
  std::string name;
  CommandMode mode = CommandMode::Task;
  int area = 0;        // owning subsystem number
  SyncHandler sync;    // set for plain handlers
  AsyncHandler async;  // set for coroutine handlers (task mode only)
  AsyncValueHandler async_value;  // set for coroutine handlers rejecting with JSON values (task mode only)
  AsyncWrittenHandler async_written;  // set for coroutine handlers answering written JSON text (task mode only)

  bool has_handler() const { return sync || async || async_value || async_written; }
  bool is_coroutine() const { return async || async_value || async_written; }
};

// The fixed set of commands, by exact name. Built once before the shell is built, then shared read-only.
class CommandTable {
 public:
  // Refuses an empty name, a name already present and a coroutine handler in immediate mode.
  util::Status add(CommandEntry entry);
  // Replaces the handler of an existing name (same mode and area); fails when the name is unknown.
  util::Status replace(CommandEntry entry);
  const CommandEntry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  std::vector<const CommandEntry*> entries() const;  // in name order

 private:
  std::map<std::string, std::shared_ptr<const CommandEntry>, std::less<>> entries_;
  friend class Dispatcher;
};

// The rejection of a caller that is not one of the application's pages.
std::string caller_refused_message(std::string_view command);

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<const CommandTable> table);

  // Handles one call: false (nothing answered) when the name is not in the table; otherwise true, with the call
  // answered now (immediate mode, refusals, parameter errors) or by the command's task.
  bool dispatch(Shell& shell, Invoke&& call) const;

  // The dispatcher as the shell's invoke handler.
  InvokeHandler handler() const;

  const CommandTable& table() const { return *table_; }

 private:
  std::shared_ptr<const CommandTable> table_;
};

// ---------------------------------------------------------------------------------------------------------------
// Parameters of a handler
// ---------------------------------------------------------------------------------------------------------------

// A required page argument under `key`.
template <class T>
struct Arg {
  std::string_view key;
  using value_type = T;
};

// An optional page argument: absent when the key is missing or null.
template <class T>
struct OptArg {
  std::string_view key;
  using value_type = std::optional<T>;
};

// A shared state object of type T, named `field` in the "state not managed" message.
template <class T>
struct StateParam {
  std::string_view field;
  using value_type = std::shared_ptr<T>;
};

// The application handle.
struct AppParam {
  using value_type = std::reference_wrapper<Shell>;
};

// The identity of the caller.
struct CallerParam {
  using value_type = CallerIdentity;
};

// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view message);
// "command {command} missing required key {key}"
std::string missing_key_message(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_message(std::string_view command, std::string_view key);

namespace detail {
// An integral JSON number within [0, max] (unsigned) or [min, max] (signed). A float is accepted only when it
// holds a whole number; booleans, texts and out-of-range values are refused, never wrapped or truncated.
// `type` names the target in the error ("unsigned 16-bit integer").
util::Result<std::uint64_t> unsigned_argument(const OrderedJson& value, std::uint64_t max, std::string_view type);
util::Result<std::int64_t> signed_argument(const OrderedJson& value, std::int64_t min, std::int64_t max,
                                           std::string_view type);

template <class T>
std::string integer_type_name() {
  return std::string(std::is_signed_v<T> ? "signed " : "unsigned ") + std::to_string(sizeof(T) * 8) + "-bit integer";
}
}  // namespace detail

// Decodes a JSON value into T; the error is the JSON reader's description of the mismatch. Integer targets are
// checked for range and integrality (a port of 70000, -1 or 3.7 is refused).
template <class T>
util::Result<T> decode_json(const OrderedJson& value) {
  try {
    if constexpr (std::is_same_v<T, OrderedJson>) {
      return value;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if constexpr (std::is_signed_v<T>) {
        auto n = detail::signed_argument(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                         detail::integer_type_name<T>());
        if (!n) return util::fail(n.error());
        return static_cast<T>(*n);
      } else {
        auto n = detail::unsigned_argument(value, std::numeric_limits<T>::max(), detail::integer_type_name<T>());
        if (!n) return util::fail(n.error());
        return static_cast<T>(*n);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!value.is_number()) {
        return util::fail(std::string("invalid type: ") + value.type_name() + ", expected a number");
      }
      return value.template get<T>();
    } else if constexpr (requires { value.template get<T>(); }) {
      return value.template get<T>();
    } else {
      // Types whose converters are written for the sorted-key json type.
      return util::Json(value).template get<T>();
    }
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
}

// Encodes a handler's value as the answer.
template <class T>
CommandOutcome encode_json(T&& value) {
  try {
    using V = std::decay_t<T>;
    if constexpr (std::is_same_v<V, OrderedJson>) {
      return std::forward<T>(value);
    } else if constexpr (std::is_constructible_v<OrderedJson, T>) {
      return OrderedJson(std::forward<T>(value));
    } else {
      return OrderedJson(util::Json(std::forward<T>(value)));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace detail {

// The JSON value under `key`, none when missing; the error text when the body cannot hold it.
util::Result<const OrderedJson*> find_argument(const CallContext& ctx, std::string_view key);

template <class T>
util::Result<T> read_param(CallContext& ctx, const Arg<T>& p) {
  auto found = find_argument(ctx, p.key);
  if (!found) return util::fail(found.error());
  if (*found == nullptr) {
    return util::fail(invalid_args_message(p.key, ctx.command, missing_key_message(ctx.command, p.key)));
  }
  auto value = decode_json<T>(**found);
  if (!value) return util::fail(invalid_args_message(p.key, ctx.command, value.error()));
  return value;
}

template <class T>
util::Result<std::optional<T>> read_param(CallContext& ctx, const OptArg<T>& p) {
  auto found = find_argument(ctx, p.key);
  if (!found) return util::fail(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>();
  auto value = decode_json<T>(**found);
  if (!value) return util::fail(invalid_args_message(p.key, ctx.command, value.error()));
  return std::optional<T>(std::move(*value));
}

template <class T>
util::Result<std::shared_ptr<T>> read_param(CallContext& ctx, const StateParam<T>& p) {
  return ctx.shell.state().template get<T>(p.field, ctx.command);
}

inline util::Result<std::reference_wrapper<Shell>> read_param(CallContext& ctx, const AppParam&) {
  return std::ref(ctx.shell);
}

inline util::Result<CallerIdentity> read_param(CallContext& ctx, const CallerParam&) { return ctx.caller; }

// Reads every parameter in declaration order, stopping at the first failure.
template <class... Params, std::size_t... I>
util::Result<std::tuple<typename Params::value_type...>> read_params(CallContext& ctx,
                                                                    const std::tuple<Params...>& params,
                                                                    std::index_sequence<I...>) {
  std::tuple<std::optional<typename Params::value_type>...> slots;
  std::string error;
  bool ok = ([&] {
    auto r = read_param(ctx, std::get<I>(params));
    if (!r) {
      error = std::move(r.error());
      return false;
    }
    std::get<I>(slots).emplace(std::move(*r));
    return true;
  }() && ...);
  if (!ok) return util::fail(std::move(error));
  return std::tuple<typename Params::value_type...>(std::move(*std::get<I>(slots))...);
}

template <class R>
struct is_task : std::false_type {};
template <class R>
struct is_task<Task<R>> : std::true_type {
  using value_type = R;
};

template <class R>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// A handler result whose error is a JSON value: the command rejects with that value.
template <class R>
struct rejects_with_value : std::false_type {};
template <class T>
struct rejects_with_value<std::expected<T, OrderedJson>> : std::true_type {};

// A handler result that is an answer already written as JSON text.
template <class R>
struct answers_written : std::false_type {};
template <>
struct answers_written<util::Result<util::JsonText>> : std::true_type {};

template <class T>
ValueOutcome to_value_outcome(std::expected<T, OrderedJson>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return OrderedJson(nullptr);
  } else {
    auto encoded = encode_json(std::move(*result));
    if (!encoded) return std::unexpected(OrderedJson(std::move(encoded.error())));
    return std::move(*encoded);
  }
}

// A handler's return value (T, Result<T>, Status or nothing) as an outcome.
template <class R>
CommandOutcome to_outcome(R&& result) {
  using V = std::decay_t<R>;
  if constexpr (is_expected<V>::value) {
    if (!result) return std::unexpected(std::string(std::move(result.error())));
    if constexpr (std::is_void_v<typename V::value_type>) {
      return OrderedJson(nullptr);
    } else {
      return encode_json(std::move(*result));
    }
  } else {
    return encode_json(std::forward<R>(result));
  }
}

template <class F, class Tuple>
CommandOutcome call_sync(F& fn, Tuple&& args) {
  using R = decltype(std::apply(fn, std::forward<Tuple>(args)));
  if constexpr (std::is_void_v<R>) {
    std::apply(fn, std::forward<Tuple>(args));
    return OrderedJson(nullptr);
  } else {
    return to_outcome(std::apply(fn, std::forward<Tuple>(args)));
  }
}

}  // namespace detail

// Builds a table entry from a handler and its parameters (in the handler's order). A handler may return a value
// convertible to JSON, util::Result<T>, util::Status or nothing; or a Task of one of these (task mode only); or a
// Task of std::expected<T, OrderedJson>, which rejects with the JSON value itself; or a Task of
// util::Result<util::JsonText>, whose text is the answer as it is written.
template <class F, class... Params>
CommandEntry command(std::string name, CommandMode mode, int area, F fn, Params... params) {
  CommandEntry entry{std::move(name), mode, area, {}, {}};
  using Values = std::tuple<typename Params::value_type...>;
  using R = decltype(std::apply(fn, std::declval<Values>()));
  auto shared_fn = std::make_shared<F>(std::move(fn));
  std::tuple<Params...> declared(params...);
  if constexpr (detail::is_task<R>::value &&
                detail::answers_written<typename detail::is_task<R>::value_type>::value) {
    entry.async_written = [shared_fn, declared](CallContext& ctx) -> Task<WrittenOutcome> {
      auto args = detail::read_params(ctx, declared, std::index_sequence_for<Params...>{});
      if (!args) co_return std::unexpected(std::move(args.error()));
      co_return co_await std::apply(*shared_fn, std::move(*args));
    };
  } else if constexpr (detail::is_task<R>::value &&
                       detail::rejects_with_value<typename detail::is_task<R>::value_type>::value) {
    entry.async_value = [shared_fn, declared](CallContext& ctx) -> Task<ValueOutcome> {
      auto args = detail::read_params(ctx, declared, std::index_sequence_for<Params...>{});
      if (!args) co_return std::unexpected(OrderedJson(std::move(args.error())));
      co_return detail::to_value_outcome(co_await std::apply(*shared_fn, std::move(*args)));
    };
  } else if constexpr (detail::is_task<R>::value) {
    entry.async = [shared_fn, declared](CallContext& ctx) -> Task<CommandOutcome> {
      auto args = detail::read_params(ctx, declared, std::index_sequence_for<Params...>{});
      if (!args) co_return std::unexpected(std::move(args.error()));
      using Inner = typename detail::is_task<R>::value_type;
      if constexpr (std::is_void_v<Inner>) {
        co_await std::apply(*shared_fn, std::move(*args));
        co_return OrderedJson(nullptr);
      } else {
        co_return detail::to_outcome(co_await std::apply(*shared_fn, std::move(*args)));
      }
    };
  } else {
    entry.sync = [shared_fn, declared](CallContext& ctx) -> CommandOutcome {
      auto args = detail::read_params(ctx, declared, std::index_sequence_for<Params...>{});
      if (!args) return std::unexpected(std::move(args.error()));
      return detail::call_sync(*shared_fn, std::move(*args));
    };
  }
  return entry;
}

}  // namespace corvane::shell
