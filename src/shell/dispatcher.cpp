/*
 * Looks up a call by command name, refuses callers that are not the application's own pages, then
 * runs the entry's handler and sends its outcome through the call's Responder. Immediate entries
 * run inside dispatch; task entries go to run_command_task, a coroutine on the shell's runtime
 * that shares ownership of the entry and owns the call. The table vets entries as they are added
 * or replaced, and dispatch relies on that. The detail functions serve the header's parameter
 * readers, which run once a handler is invoked.
 */
#include "shell/dispatcher.h"

#include <boost/asio/co_spawn.hpp>

#include <cmath>

#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::shell {
namespace {

constexpr std::string_view kLogTarget = "corvane::shell::dispatcher";

// Rethrows to recover the exception's type. The pointer must not be null; callers pass
// current_exception inside a catch block or test it first.
std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void answer(const Responder& responder, CommandOutcome outcome) {
  if (outcome) {
    responder.resolve(std::move(*outcome));
  } else {
    responder.reject_message(std::move(outcome.error()));
  }
}

// One task-mode call, owning everything it reads.
Task<void> run_command_task(std::shared_ptr<const CommandEntry> entry, Shell* shell, Invoke call) {
  // ctx holds views and references into entry and call. Both are parameters taken by value, so
  // they live in the coroutine frame across each co_await; by reference they could dangle once
  // dispatch returns. The Shell is a raw pointer and must outlive the task.
  CallContext ctx{*shell, entry->name, call.body, call.caller};
  // The first handler set in this order wins: written text, JSON-valued rejection, then coroutine
  // or plain. command() fills exactly one of them.
  if (entry->async_written) {
    WrittenOutcome written = std::unexpected(std::string());
    try {
      written = co_await entry->async_written(ctx);
    } catch (...) {
      std::string text = exception_text(std::current_exception());
      CZ_ERROR("Command {} failed with an exception: {}", entry->name, text);
      written = std::unexpected(std::move(text));
    }
    if (written) {
      call.responder.resolve_written(std::move(*written));
    } else {
      call.responder.reject_message(std::move(written.error()));
    }
    co_return;
  }
  if (entry->async_value) {
    ValueOutcome answered;
    try {
      answered = co_await entry->async_value(ctx);
    } catch (...) {
      std::string text = exception_text(std::current_exception());
      CZ_ERROR("Command {} failed with an exception: {}", entry->name, text);
      answered = std::unexpected(OrderedJson(std::move(text)));
    }
    call.responder.answer(std::move(answered));
    co_return;
  }
  CommandOutcome outcome;
  try {
    if (entry->async) {
      outcome = co_await entry->async(ctx);
    } else {
      outcome = entry->sync(ctx);
    }
  } catch (...) {
    // A handler that throws still answers: the page is never left waiting because of it.
    std::string text = exception_text(std::current_exception());
    CZ_ERROR("Command {} failed with an exception: {}", entry->name, text);
    outcome = std::unexpected(std::move(text));
  }
  answer(call.responder, std::move(outcome));
}


// The number as written, for the error text.
std::string number_text(const OrderedJson& value) { return value.dump(); }

std::string out_of_range(const OrderedJson& value, std::string_view type) {
  return fmt::format("invalid value: {} is out of range for an {}", number_text(value), type);
}

// A whole float as a signed or unsigned integer, when it lies in [min, max]; the error otherwise.
util::Status whole_float(const OrderedJson& value, double min, double max, std::string_view type) {
  const double d = value.get<double>();
  // Truncation leaves whole numbers unchanged: 8.0 passes, while 3.7 becomes 3 and is refused. NaN
  // and infinities fail isfinite first.
  if (!std::isfinite(d) || d != std::trunc(d)) {
    return util::fail(fmt::format("invalid type: {} is not an integer, expected an {}", number_text(value), type));
  }
  // max + 1 is exact as a double for every integer width; max itself may round up.
  if (d < min || d >= max + 1.0) return util::fail(out_of_range(value, type));
  return util::ok();
}

util::Status require_number(const OrderedJson& value, std::string_view type) {
  if (value.is_number()) return util::ok();
  return util::fail(fmt::format("invalid type: {}, expected an {}", value.type_name(), type));
}
}  // namespace

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string caller_refused_message(std::string_view command) {
  return fmt::format("Command {} refused: the call did not come from an application page", command);
}

namespace detail {

// Gives an error for a bytes body, a null pointer for a missing key or a body that is not an
// object, and otherwise a pointer into ctx.body, valid only as long as that body. A key holding
// JSON null gives a non-null pointer, which OptArg treats as absent and Arg hands to decode_json.
util::Result<const OrderedJson*> find_argument(const CallContext& ctx, std::string_view key) {
  const auto* json = std::get_if<OrderedJson>(&ctx.body);
  if (json == nullptr) {
    return util::fail(invalid_args_message(key, ctx.command, bytes_payload_message(ctx.command, key)));
  }
  if (!json->is_object()) return static_cast<const OrderedJson*>(nullptr);
  auto it = json->find(key);
  if (it == json->end()) return static_cast<const OrderedJson*>(nullptr);
  return &*it;
}

}  // namespace detail

util::Status CommandTable::add(CommandEntry entry) {
  if (entry.name.empty()) return util::fail("A command needs a name");
  if (!entry.has_handler()) return util::fail("Command " + entry.name + " has no handler");
  if (entry.mode == CommandMode::Immediate && entry.is_coroutine()) {
    return util::fail("Command " + entry.name + " runs immediately and cannot have a coroutine handler");
  }
  // Copied because entry is moved into make_shared even when the name turns out to be taken, and
  // the error text still needs it.
  auto name = entry.name;
  if (!entries_.try_emplace(name, std::make_shared<const CommandEntry>(std::move(entry))).second) {
    return util::fail("Command " + name + " is already in the table");
  }
  return util::ok();
}

util::Status CommandTable::replace(CommandEntry entry) {
  auto it = entries_.find(entry.name);
  if (it == entries_.end()) return util::fail("Command " + entry.name + " is not in the table");
  if (!entry.has_handler()) return util::fail("Command " + entry.name + " has no handler");
  if (entry.mode != it->second->mode || entry.area != it->second->area) {
    return util::fail("Command " + entry.name + " keeps its mode and area");
  }
  if (entry.mode == CommandMode::Immediate && entry.is_coroutine()) {
    return util::fail("Command " + entry.name + " runs immediately and cannot have a coroutine handler");
  }
  // Swaps the pointer instead of changing the entry, so a task holding the old shared_ptr finishes
  // with its old handler. A raw pointer obtained earlier from find() or entries() does not keep
  // the old entry alive.
  it->second = std::make_shared<const CommandEntry>(std::move(entry));
  return util::ok();
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.get();
}

std::vector<const CommandEntry*> CommandTable::entries() const {
  std::vector<const CommandEntry*> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(entry.get());
  return out;
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table) : table_(std::move(table)) {}

bool Dispatcher::dispatch(Shell& shell, Invoke&& call) const {
  // Exact byte comparison: no case folding, trimming or normalising.
  auto it = table_->entries_.find(call.command);
  if (it == table_->entries_.end()) return false;
  const auto& entry = it->second;

  // Comes before either mode, so a refused caller never has its arguments read or a handler run.
  // The result is true because the rejection is the answer.
  if (!is_own_page(call.caller)) {
    CZ_WARN("Refused command {} from window {:?} (origin {:?}, top frame {})", entry->name, call.caller.window_label,
            util::redact_url(call.caller.origin), call.caller.top_frame);
    call.responder.reject_message(caller_refused_message(entry->name));
    return true;
  }

  if (entry->mode == CommandMode::Immediate) {
    CallContext ctx{shell, entry->name, call.body, call.caller};
    CommandOutcome outcome;
    try {
      // sync is set here: add() and replace() refuse immediate entries that have a coroutine
      // handler or none at all.
      outcome = entry->sync(ctx);
    } catch (...) {
      std::string text = exception_text(std::current_exception());
      CZ_ERROR("Command {} failed with an exception: {}", entry->name, text);
      outcome = std::unexpected(std::move(text));
    }
    answer(call.responder, std::move(outcome));
    return true;
  }

  // Copied before call is moved into the coroutine, because the completion callback may still need
  // to reject.
  auto responder = call.responder;
  boost::asio::co_spawn(shell.runtime().executor(), run_command_task(entry, &shell, std::move(call)),
                        [responder, name = entry->name](std::exception_ptr error) {
                          // A null error is the normal end, when the task has answered by itself.
                          // Handler exceptions are caught within the task, so only one thrown
                          // outside those blocks arrives here.
                          if (!error) return;
                          std::string text = exception_text(error);
                          CZ_ERROR("Command {} task ended with an exception: {}", name, text);
                          responder.reject_message(std::move(text));
                        });
  return true;
}

InvokeHandler Dispatcher::handler() const {
  // The lambda owns a copy that shares the same table, so it stays usable after this Dispatcher is
  // gone.
  auto self = std::make_shared<Dispatcher>(*this);
  return [self](Shell& shell, Invoke&& call) { return self->dispatch(shell, std::move(call)); };
}

namespace detail {

util::Result<std::uint64_t> unsigned_argument(const OrderedJson& value, std::uint64_t max, std::string_view type) {
  if (auto number = require_number(value, type); !number) return util::fail(number.error());
  if (value.is_number_float()) {
    // For 64 bits, max becomes 2^64 as a double and adding 1.0 leaves it there, so 2^64 itself is
    // refused and the cast below stays in range. For 16 bits the first refused value is 65536.
    if (auto whole = whole_float(value, 0.0, static_cast<double>(max), type); !whole) return util::fail(whole.error());
    return static_cast<std::uint64_t>(value.get<double>());
  }
  // Must precede the unsigned read, which would wrap -1 to 18446744073709551615.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return util::fail(out_of_range(value, type));
  }
  const auto n = value.get<std::uint64_t>();
  if (n > max) return util::fail(out_of_range(value, type));
  return n;
}

util::Result<std::int64_t> signed_argument(const OrderedJson& value, std::int64_t min, std::int64_t max,
                                           std::string_view type) {
  if (auto number = require_number(value, type); !number) return util::fail(number.error());
  if (value.is_number_float()) {
    if (auto whole = whole_float(value, static_cast<double>(min), static_cast<double>(max), type); !whole) {
      return util::fail(whole.error());
    }
    return static_cast<std::int64_t>(value.get<double>());
  }
  // Compared as unsigned first: reading 9223372036854775808 as a signed 64-bit number would turn
  // it negative, and it could then pass the range check below. The cast needs max to be
  // non-negative.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
    return util::fail(out_of_range(value, type));
  }
  const auto n = value.get<std::int64_t>();
  if (n < min || n > max) return util::fail(out_of_range(value, type));
  return n;
}

}  // namespace detail

}  // namespace corvane::shell
