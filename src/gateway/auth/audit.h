// The audit log of the gateway (`gateway_audit_log`): what authenticated clients did. The audit layer writes one
// row for every protected request whose method is not GET and for the four content reads (GET /v1/search and
// GET /v1/meetings/{id}/transcript|summary|export, whose meeting id becomes the row's resource); the
// authentication layer writes one row, result 401, for each refusal it records. Paths are logged redacted (a
// segment holding white space becomes "<redacted>"), never with their query. After every successful write the
// table keeps at most AUDIT_RETENTION rows (by rowid). The same unit reads the door-switch history for the
// Integrations snapshot.
//
// Errors: writing never fails its caller (a failed insert or prune is a warning; the reply is unchanged);
// `page` and `recent_door_events` return the database error. Concurrency: the audit layer's writes run their two
// statements on the pool (synchronously: call from a blocking worker) on the runtime's blocking pool and answer
// once the row is written; the refusals' rows are queued and written in batches by `request_writes.h`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "gateway/server/http_message.h"
#include "gateway/routes/state.h"
#include "gateway/auth/token_store.h"

namespace corvane::gateway::audit {

inline constexpr std::int64_t AUDIT_RETENTION = 50'000;

struct AuditEntry {
  std::string id;
  std::string timestamp;
  std::optional<std::string> token_id;
  std::optional<std::string> client_name;
  std::string operation;  // "POST /v1/recording/start"
  std::optional<std::string> resource_id;
  std::uint16_t result = 0;

  bool operator==(const AuditEntry&) const = default;
};

struct DoorEvent {
  std::string id;
  std::string timestamp;
  std::optional<std::string> consumer_id;
  std::optional<std::string> actor;
  std::string event;
  std::optional<std::string> cause;
};

// Whether a GET is audited, and the meeting it reads.
struct AuditTarget {
  bool audited = false;
  std::optional<std::string> resource_id;
};

// Every "/"-separated segment holding Unicode white space replaced by "<redacted>"; the rest byte for byte.
std::string redact_path(std::string_view path);
// For GET: "/v1/search" audited without resource; "/?/v1/meetings/{id}/(transcript|summary|export)" audited with
// the id; anything else not audited.
AuditTarget read_audit_target(std::string_view redacted_path);

// Inserts one row (client name looked up from the token's row), then prunes to the retention. Never fails.
void write_audit_entry(const database::Pool& pool, std::string_view operation,
                       const std::optional<std::string>& token_id, const std::optional<std::string>& resource_id,
                       std::uint16_t result, const token_store::Clock& clock = {});
// One row "{METHOD} {redacted path}", no token, result 401, queued on `request_writes.h` (the refusal is
// answered without waiting for it).
void record_auth_failure(const database::Pool& pool, std::string_view method, std::string_view path,
                         const token_store::Clock& clock = {});

// Newest first: by timestamp, rows sharing one ordered by their insertion, so a page continuing after the entry
// `before` (its id; none: from the newest) loses no row. An id that does not exist gives an empty page.
database::DbResult<std::vector<AuditEntry>> page(const database::Pool& pool, std::int64_t limit,
                                                 const std::optional<std::string>& before);

database::DbResult<std::vector<DoorEvent>> recent_door_events(const database::Pool& pool, std::int64_t limit);

// The router's audit slot: records the request once its response exists (on the blocking pool), answers nothing.
// Without dependencies in the state (tests of the bare router) it records nothing.
shell::Task<void> audit_layer(const GatewayState& state, const GatewayRequest& request,
                              const GatewayResponse& response);

// The path of a request target without its query; an empty path counts as "/".
std::string_view target_path(std::string_view target);

}  // namespace corvane::gateway::audit
