/*
 * Sends one webhook event to one URL, with retries, and records the result in a delivery row. The
 * entry points pack their arguments into a shared Job; run_delivery resolves and pins the target,
 * inserts the row, signs the body once, lets attempt_all post it and closes the row. The address
 * is judged when it is pinned and again, with the live switches, before an attempt goes out.
 * Database and HTTP calls run on the blocking pool, and look-ups on their own thread, so the
 * coroutines only wait. DELIVERY_SEMAPHORE bounds the look-ups and posts under way.
 */
#include "gateway/webhooks/delivery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "gateway/analytics.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/integrations/egress_consent.h"
#include "gateway/events/envelope.h"
#include "gateway/webhooks/notes.h"
#include "gateway/webhooks/signing.h"
#include "gateway/webhooks/target.h"
#include "shell/state.h"
#include "shell/task_handle.h"
#include "util/let_go.h"
#include "util/log.h"
#include "util/url.h"

namespace corvane::gateway::webhooks::delivery {

namespace {
constexpr std::string_view kLogTarget = "app_lib::gateway::webhooks::delivery";

using analytics::DeliveryOutcome;
using analytics::EgressDecision;
using DnsAnswer = std::expected<std::vector<IpAddress>, std::string>;

// Everything one delivery needs, on the heap: the coroutines below take only a named pointer to it
// (shell/runtime.h's coroutine-temporary rule).
struct Job {
  // Not owned: the runtime must outlive the delivery.
  shell::Runtime* runtime;
  database::Pool pool;
  store::WebhookRow row;
  GatewayEvent event;
  // The pauses between attempts, so a retried delivery has one attempt more than this has entries.
  RetrySchedule schedule;
  // The list handed in at the start, used for pinning; gate reads the current one instead.
  Allowlist allowlist;
  DeliveryOptions options;
  // Empty until insert_row has succeeded; run_and_answer returns it as the delivery's id.
  std::optional<std::string> row_id;
};

// A null list counts as an empty one. The static vector lets both cases return a reference; the
// other case refers into `list`, which must stay alive while the result is used.
const std::vector<std::string>& entries(const Allowlist& list) {
  static const std::vector<std::string> none;
  return list ? *list : none;
}

// Caps the count before narrowing it: 300 becomes 255, where a plain cast would give 44.
std::uint8_t attempt_label(std::int64_t n) { return static_cast<std::uint8_t>(std::min<std::int64_t>(n, 255)); }

// Turns "[::1]" into "::1", the form the resolver takes. The length test leaves "[]" as it is.
std::string bare_host(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// getaddrinfo on a thread of its own against a timer; whichever answers first wins (the late one is dropped).
// Not on the blocking pool: a name server that never answers would hold one of its threads, and the runtime's
// stop joins them, for as long as the system's resolver keeps trying (up to 30 s). The thread is let go of
// (util/let_go.h's rule): it owns the resolver, the name and the answer's channel.
shell::Task<std::expected<std::vector<IpAddress>, std::string>> bounded_dns(shell::Runtime& runtime, std::string host,
                                                                            std::uint16_t port,
                                                                            DeliveryOptions options) {
  // One slot is enough: only the first answer is received, and shared ownership keeps the channel
  // valid for a sender that comes late.
  auto answer = std::make_shared<shell::Channel<DnsAnswer>>(1);
  Resolver resolve = options.resolve ? options.resolve : Resolver(system_resolve);
  // Everything is captured by value because the thread may still be running after this coroutine
  // has returned.
  auto looking = util::let_go("webhook-dns", [answer, resolve, host, port] {
    auto found = resolve(host, port);
    if (!found) {
      answer->try_send(std::unexpected("dns resolution failed: " + found.error()));
    } else if (found->empty()) {
      answer->try_send(std::unexpected(std::string("dns resolution returned no addresses")));
    } else {
      answer->try_send(std::move(*found));
    }
  });
  // Without a thread nobody would look the name up, so the failure is sent as the answer and the
  // caller need not wait for the timer.
  if (!looking) answer->try_send(std::unexpected("dns resolution failed: " + looking.error()));
  const auto limit = options.dns_timeout;
  // The timer ends with the answer: an answered look-up leaves no task sleeping out the rest of its limit.
  shell::CancelToken answered;
  runtime.spawn_task([answer, limit, answered]() -> shell::Task<void> {
    bool cut_short = false;
    try {
      co_await shell::sleep_for(answered, limit);
    } catch (const shell::TaskCancelled&) {
      // Cancelled means that an answer has arrived, so the timer ends without sending its own.
      cut_short = true;
    }
    if (cut_short) co_return;
    // Whole seconds only, for the message; a fraction is cut off.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    answer->try_send(std::unexpected(fmt::format("dns resolution timed out after {}s", seconds)));
  });
  std::optional<DnsAnswer> first = co_await answer->receive();
  // Done before the answer is examined, so the timer is stopped on both returns below.
  answered.cancel();
  if (!first) co_return std::unexpected(std::string("dns resolution failed: no answer"));
  co_return std::move(*first);
}

namespace {

// The first resolved address that the destination guard forbids and the local allowlist does not let through;
// delivery and registration judge a destination by this one rule.
std::optional<IpAddress> first_blocked(const std::string& host, std::uint16_t port,
                                       const std::vector<IpAddress>& addresses, const Allowlist& allowlist) {
  for (const auto& address : addresses) {
    // One forbidden address is enough to block the host, even when the others are public. The
    // allowlist matters only for addresses that are forbidden to begin with.
    if (is_forbidden_ip(address) && !allowlist_permits(host, port, address, entries(allowlist))) return address;
  }
  return std::nullopt;
}

// Runs a blocking callable on the runtime's blocking pool. The callable is moved there, so callers
// capture copies and not references to their own locals.
template <class F>
auto blocking(shell::Runtime& runtime, F work) -> shell::Task<std::invoke_result_t<F>> {
  return runtime.spawn_blocking(std::move(work));
}

// Turns the job's URL into a client bound to one checked address. It reads only the runtime, the
// URL, the options and the allowlist, which is why resolve_and_pin can pass an otherwise empty
// job.
shell::Task<std::expected<Pinned, std::string>> pin(std::shared_ptr<Job> job) {
  auto target = canonical_target(job->row.url);
  if (!target) co_return std::unexpected("invalid url: " + target.error());
  auto parsed = util::parse_url(*target);
  if (!parsed) co_return std::unexpected(std::string("invalid url: not an absolute URL"));
  if (!parsed->host || parsed->host->empty()) co_return std::unexpected(std::string("url has no host"));
  // Takes the URL's own port or the scheme's default; 0 means that neither gave one.
  const std::uint16_t port = egress_consent::port_or_default(parsed->scheme, parsed->port);
  if (port == 0) co_return std::unexpected(std::string("url has no resolvable port"));
  // The resolver gets the name without brackets, while the allowlist check and the pin entry below
  // use the host as parsed.
  const std::string host = bare_host(*parsed->host);
  auto lookup = bounded_dns(*job->runtime, host, port, job->options);
  auto resolved = co_await std::move(lookup);
  if (!resolved) co_return std::unexpected(resolved.error());
  // Judges all the resolved addresses, not just the one that will be used.
  if (auto blocked = first_blocked(*parsed->host, port, *resolved, job->allowlist)) {
    co_return std::unexpected(
        fmt::format("resolved IP {} is loopback/private/link-local/unspecified/multicast", blocked->to_string()));
  }
  // There is a first element, because bounded_dns turns an empty list into an error.
  const IpAddress pinned = resolved->front();
  net::HttpLimits limits;
  // Both limits are the same, so connecting and waiting for the answer share one attempt's time.
  limits.connect_timeout = job->options.attempt_timeout;
  limits.total_timeout = job->options.attempt_timeout;
  // A redirect could lead to a host that was never checked. A 3xx answer therefore ends the
  // attempt and, not being a 2xx, counts as a failed one.
  limits.follow_redirects = false;
  limits.max_idle_connections = 1;
  // The entry's fields are separated by colons, so an IPv6 address needs brackets to stay one
  // field.
  const std::string address = pinned.is_v6() ? "[" + pinned.to_string() + "]" : pinned.to_string();
  // Named as the URL parser renders the host (an IPv6 literal in brackets), as libcurl reads it back.
  limits.pinned_hosts.push_back(fmt::format("{}:{}:{}", *parsed->host, port, address));
  auto client = net::HttpClient::create(limits);
  if (!client) co_return std::unexpected("failed to build pinned client: " + client.error());
  co_return Pinned{pinned, *client, std::move(*target)};
}

// Failed means the attempts were used up without a 2xx. The two skipped values mean that gate
// stopped the delivery, and they are kept apart so that a switched-off consumer can be logged.
enum class Ended { Success, Failed, SkippedEgress, SkippedClientOff };

struct AttemptsResult {
  // When gate stops a delivery midway, attempts and last_status keep what earlier tries left: a
  // 503 followed by a stop gives 1 and 503.
  Ended ended = Ended::Failed;
  std::int64_t attempts = 0;
  std::optional<std::int64_t> last_status;
};

// Checks 1 to 3 before an attempt: none when the attempt may go.
shell::Task<std::optional<Ended>> gate(std::shared_ptr<Job> job, std::shared_ptr<Pinned> pinned) {
  if (!egress_live()) co_return Ended::SkippedEgress;
  // Read afresh on each call, so an allowlist entry removed during a long retry pause takes effect
  // at the next attempt.
  const Allowlist now = webhook_local_allowlist();
  if (is_blocked_pinned_target(pinned->url, pinned->address, entries(now))) co_return Ended::SkippedEgress;
  auto check = [pool = job->pool, token = job->row.owner_token_id] {
    return consumer_store::allow_for_token(pool, token);
  };
  // Last because it needs the database; the two checks above are decided in memory.
  auto pending = blocking(*job->runtime, std::move(check));
  const consumer_store::Allow allow = co_await std::move(pending);
  // Every answer other than Allowed stops the delivery.
  if (allow != consumer_store::Allow::Allowed) co_return Ended::SkippedClientOff;
  co_return std::nullopt;
}

// Posts the same request until a 2xx, a stop from gate or the end of the schedule. Nothing is
// signed or resolved again between tries.
shell::Task<AttemptsResult> attempt_all(std::shared_ptr<Job> job, std::shared_ptr<Pinned> pinned,
                                        std::shared_ptr<net::HttpRequest> request) {
  AttemptsResult result;
  const bool at_most_once = job->row.delivery_mode == "at-most-once";
  // With the five pauses of fanout_schedule this is 6 attempts; at-most-once gives 1 whatever the
  // schedule holds.
  const std::size_t max = at_most_once ? 1 : job->schedule.size() + 1;
  for (std::size_t n = 0; n < max; ++n) {
    // Checked before queueing, so a delivery that may no longer go out does not wait for a permit.
    auto before = gate(job, pinned);
    if (auto stop = co_await std::move(before)) {
      result.ended = *stop;
      co_return result;
    }
    auto permit = co_await DELIVERY_SEMAPHORE.acquire();
    // Checked again because the wait for the permit can be long and the switches may have changed
    // meanwhile.
    auto held = gate(job, pinned);
    if (auto stop = co_await std::move(held)) {
      result.ended = *stop;
      co_return result;
    }
    ++result.attempts;
    // Counted before the request leaves: a quit while it is out leaves the row tried, not untried.
    auto note = [pool = job->pool, delivery = job->row_id.value_or(""), attempts = result.attempts] {
      // A failed count is only logged and the post still goes out; finalize_row later writes the
      // total from `result`.
      if (auto noted = store::note_attempt(pool, delivery, attempts); !noted) {
        CZ_WARN("webhook delivery: could not count an attempt: {}", noted.error().text());
      }
    };
    auto noting = blocking(*job->runtime, std::move(note));
    co_await std::move(noting);
    // Copies the client and the request pointer, so both stay alive on the pool thread.
    auto post = [client = pinned->client, request] { return client->send(*request); };
    auto sending = blocking(*job->runtime, std::move(post));
    net::HttpOutcome outcome = co_await std::move(sending);
    // Given back before the retry pause, so a sleeping delivery does not keep others from sending.
    permit.release();
    std::optional<long> status;
    if (outcome) {
      // A transfer may be reported as an error although the head had arrived; its status is then
      // taken from the error, and a 2xx there is still a success.
      status = outcome->status;
    } else if (outcome.error().after_headers && outcome.error().status != 0) {
      status = outcome.error().status;
    }
    if (status && *status >= 200 && *status <= 299) {
      result.ended = Ended::Success;
      result.last_status = *status;
      co_return result;
    }
    // Describes the latest attempt alone: a 500 followed by a refused connection leaves no status.
    result.last_status = status ? std::optional<std::int64_t>(*status) : std::nullopt;
    // Entry n is the pause after attempt n. The last attempt has none, so `continue` ends the loop
    // there, while a zero pause retries at once.
    if (at_most_once || n >= job->schedule.size() || job->schedule[n].count() == 0) continue;
    const auto pause = job->schedule[n];
    // A caller can supply its own wait, which replaces the real sleep.
    if (job->options.wait) {
      auto waiting = job->options.wait(pause);
      co_await std::move(waiting);
    } else {
      co_await shell::sleep_for(pause);
    }
  }
  result.ended = Ended::Failed;
  co_return result;
}

// The work copies its values out of the job, so the pool thread does not read the shared object.
shell::Task<database::DbResult<std::string>> insert_row(std::shared_ptr<Job> job) {
  auto insert = [pool = job->pool, webhook_id = job->row.id, event_name = job->event.event] {
    return store::insert_pending_delivery(pool, webhook_id, event_name);
  };
  auto inserting = blocking(*job->runtime, std::move(insert));
  co_return co_await std::move(inserting);
}

shell::Task<database::DbStatus> finalize_row(std::shared_ptr<Job> job, std::string status, std::int64_t attempts,
                                             std::optional<std::int64_t> response_status) {
  auto finish = [pool = job->pool, delivery = job->row_id.value_or(""), status, attempts, response_status] {
    return store::finalize_delivery(pool, delivery, status, attempts, response_status);
  };
  auto finishing = blocking(*job->runtime, std::move(finish));
  co_return co_await std::move(finishing);
}

// Takes one delivery from the first switch check to its closed row. Failures end in logs, counters
// and the row, not in a result for the caller.
shell::Task<void> run_delivery(std::shared_ptr<Job> job) {
  // Refers into the job, which this coroutine's own pointer keeps alive across the awaits.
  const std::string& id = job->row.id;
  if (!egress_live()) {
    // Nothing has been written yet, so a delivery stopped here leaves no row at all.
    CZ_DEBUG("webhook delivery: egress disabled (runtime kill-switch); skipping delivery for webhook {} event {}", id,
             job->event.event);
    analytics::emit_egress_decision(EgressDecision::DeniedKillSwitch);
    co_return;
  }
  std::expected<Pinned, std::string> pinned;
  {
    // The permit covers only the look-up and goes back at the end of the block. attempt_all asks
    // for its own, and deliveries that kept this one while waiting for a second could bring each
    // other to a standstill.
    auto permit = co_await DELIVERY_SEMAPHORE.acquire();
    auto pinning = pin(job);
    pinned = co_await std::move(pinning);
  }
  if (!pinned) {
    // Every failure of pin arrives here, so a bad URL or a failed look-up is also recorded as
    // "blocked". Only the host is logged, not the whole URL.
    CZ_WARN("webhook delivery: blocked SSRF-risk target for webhook {} ({}): {}", id,
            egress_consent::host_of(job->row.url).value_or("<unparseable-url>"), pinned.error());
    analytics::emit_egress_decision(EgressDecision::DeniedPrivateAddress);
    dispatcher::note_failed_delivery(id);
    auto inserting = insert_row(job);
    auto row_id = co_await std::move(inserting);
    if (!row_id) {
      CZ_ERROR("webhook delivery: failed to insert pending delivery row for a blocked target: {}",
               row_id.error().text());
      co_return;
    }
    job->row_id = *row_id;
    // Zero attempts and no status, because no request was sent.
    auto finishing = finalize_row(job, "blocked", 0, std::nullopt);
    auto finalized = co_await std::move(finishing);
    if (!finalized) {
      CZ_ERROR("webhook delivery: failed to finalize blocked delivery row: {}", finalized.error().text());
    }
    analytics::emit_delivery_outcome(false, DeliveryOutcome::Suppressed, 0);
    co_return;
  }

  // The row must come before the body, since its id is part of the signed payload.
  auto inserting = insert_row(job);
  auto row_id = co_await std::move(inserting);
  if (!row_id) {
    CZ_ERROR("webhook delivery: failed to insert pending delivery row: {}", row_id.error().text());
    dispatcher::note_failed_delivery(id);
    co_return;
  }
  job->row_id = *row_id;
  // Unix time in whole seconds: 1999 ms gives "1".
  const std::string timestamp = std::to_string(util::to_unix_millis(util::now_utc()) / 1000);
  std::string body;
  std::optional<std::string> unserialisable;
  try {
    body = util::to_compact(events::canonical_value(job->event, *row_id));
  } catch (const std::exception& error) {
    // C++ does not allow co_await inside a catch handler, so the text is carried out and the row
    // is closed below.
    unserialisable = error.what();
  }
  if (unserialisable) {
    CZ_ERROR("webhook delivery: failed to serialize payload: {}", *unserialisable);
    auto finishing = finalize_row(job, "failed", 0, std::nullopt);
    co_await std::move(finishing);
    dispatcher::note_failed_delivery(id);
    co_return;
  }
  // Timestamp and body are signed once, so each retry carries the same bytes, headers and
  // signature.
  const std::string signature = signing::sign(job->row.hmac_secret, timestamp, body);

  auto request = std::make_shared<net::HttpRequest>();
  request->method = net::HttpMethod::Post;
  // Copied here, before `pinned` is moved into the shared pointer below.
  request->url = pinned->url;
  request->headers = {{std::string(signing::SIGNATURE_HEADER), "sha256=" + signature, true},
                      {std::string(signing::TIMESTAMP_HEADER), timestamp, false},
                      {"Content-Type", "application/json", false}};
  request->body = std::move(body);
  // The head decides; the body is never read.
  request->on_head = [](const net::HttpResponse&) { return false; };
  auto pinned_ptr = std::make_shared<Pinned>(std::move(*pinned));
  auto attempts = attempt_all(job, pinned_ptr, request);
  const AttemptsResult result = co_await std::move(attempts);

  // These starting values are the result for Ended::Failed, so that case in the switch only counts
  // the failure.
  std::string_view status = "failed";
  DeliveryOutcome outcome = DeliveryOutcome::DroppedAfterRetries;
  switch (result.ended) {
    case Ended::Success:
      status = "success";
      outcome = DeliveryOutcome::Delivered;
      break;
    case Ended::SkippedEgress:
      status = "skipped";
      outcome = DeliveryOutcome::Suppressed;
      break;
    case Ended::SkippedClientOff:
      status = "skipped";
      outcome = DeliveryOutcome::Suppressed;
      CZ_INFO("webhook delivery: the consumer behind webhook {} was switched off mid-delivery; skipped", id);
      break;
    case Ended::Failed:
      dispatcher::note_failed_delivery(id);
      break;
  }
  // Skipped deliveries also close their row, with the attempts made so far, so it does not stay
  // pending.
  auto finishing = finalize_row(job, std::string(status), result.attempts, result.last_status);
  auto finalized = co_await std::move(finishing);
  if (!finalized) CZ_ERROR("webhook delivery: failed to finalize delivery row: {}", finalized.error().text());
  analytics::emit_delivery_outcome(false, outcome, attempt_label(result.attempts));
}

// Gives back the row's id, or nothing when the delivery ended before a row was inserted.
shell::Task<std::optional<std::string>> run_and_answer(std::shared_ptr<Job> job) {
  auto running = run_delivery(job);
  co_await std::move(running);
  co_return job->row_id;
}

std::shared_ptr<Job> make_job(shell::Runtime& runtime, database::Pool pool, store::WebhookRow row, GatewayEvent event,
                              RetrySchedule schedule, Allowlist allowlist, DeliveryOptions options) {
  return std::make_shared<Job>(Job{&runtime, std::move(pool), std::move(row), std::move(event), std::move(schedule),
                                   std::move(allowlist), std::move(options), std::nullopt});
}
}  // namespace

// Doubles each time and adds up to 31 seconds of pauses, not counting the attempts themselves.
RetrySchedule fanout_schedule() {
  using std::chrono::seconds;
  return {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16)};
}

util::Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return util::fail(std::string(gai_strerror(rc)));
  std::vector<IpAddress> addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // The socket address holds network byte order, while address_v4 takes its integer in host
      // order.
      addresses.emplace_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      addresses.emplace_back(boost::asio::ip::address_v6(bytes));
    }
  }
  // The list belongs to the caller of getaddrinfo; the addresses have been copied out by now.
  freeaddrinfo(found);
  return addresses;
}

// Options registered in the shell's state replace the defaults as a whole.
DeliveryOptions registered_options(shell::Shell& shell) {
  auto registered = shell.state().try_get<DeliveryOptions>();
  return registered ? *registered : DeliveryOptions{};
}

// Answers false only when the name resolved and an address is blocked. A URL without a host or
// port, or a failed look-up, gives true, so a name server that is down does not prevent a
// registration; delivery checks the target again.
shell::Task<bool> registration_dns_precheck(shell::Runtime& runtime, std::string url, Allowlist allowlist,
                                            DeliveryOptions options) {
  auto parsed = util::parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty()) co_return true;
  const std::uint16_t port = egress_consent::port_or_default(parsed->scheme, parsed->port);
  if (port == 0) co_return true;
  std::expected<std::vector<IpAddress>, std::string> resolved;
  {
    // Shares the deliveries' limit, so registrations cannot add look-ups beyond it.
    auto permit = co_await DELIVERY_SEMAPHORE.acquire();
    const std::string host = bare_host(*parsed->host);
    auto lookup = bounded_dns(runtime, host, port, options);
    resolved = co_await std::move(lookup);
  }
  co_return !resolved || !first_blocked(*parsed->host, port, *resolved, allowlist);
}

// All three flags must be set; clearing one stops new deliveries and the next attempt of those in
// progress.
bool egress_live() {
  return GATEWAY_ENABLED.load(std::memory_order_acquire) && WEBHOOKS_LIVE.load(std::memory_order_acquire) &&
         LISTENERS_BOUND.load(std::memory_order_acquire);
}

// A plain function, not a coroutine: the arguments are already inside the job when the task is
// returned, so they need not outlive this call. The same holds for deliver_event and deliver_one.
shell::Task<std::expected<Pinned, std::string>> resolve_and_pin(shell::Runtime& runtime, std::string url,
                                                                 Allowlist allowlist, DeliveryOptions options) {
  store::WebhookRow row;
  row.url = std::move(url);
  auto job = make_job(runtime, {}, std::move(row), {}, {}, std::move(allowlist), std::move(options));
  return pin(job);
}

shell::Task<void> deliver_event(shell::Runtime& runtime, database::Pool pool, store::WebhookRow row,
                                GatewayEvent event, RetrySchedule schedule, Allowlist allowlist,
                                DeliveryOptions options) {
  auto job = make_job(runtime, std::move(pool), std::move(row), std::move(event), std::move(schedule),
                      std::move(allowlist), std::move(options));
  return run_delivery(job);
}

GatewayEvent event_from_scalars(std::string name, std::optional<std::string> resource_id,
                                std::optional<std::string> message, std::optional<bool> still_recording) {
  return events::make_event(std::move(name), std::move(resource_id), std::move(message), still_recording);
}

// Builds the event from plain values and then follows the same path as deliver_event, but its task
// yields the row's id.
shell::Task<std::optional<std::string>> deliver_one(shell::Runtime& runtime, database::Pool pool,
                                                    store::WebhookRow row, std::string name,
                                                    std::optional<std::string> resource_id,
                                                    std::optional<std::string> message,
                                                    std::optional<bool> still_recording, RetrySchedule schedule,
                                                    Allowlist allowlist, DeliveryOptions options) {
  auto job = make_job(runtime, std::move(pool), std::move(row),
                      event_from_scalars(std::move(name), std::move(resource_id), std::move(message), still_recording),
                      std::move(schedule), std::move(allowlist), std::move(options));
  return run_and_answer(job);
}

}  // namespace corvane::gateway::webhooks::delivery
