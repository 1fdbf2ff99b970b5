// `GatewayState`, the router state: one value is built for each start of the gateway and handed to
// `build_router`; every layer and handler receives its own copy. Copying shares the handles and copies
// the path and the two flags; nothing in it changes while the router lives (a change to the gateway settings
// reaches the routes only when the gateway starts again).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "gateway/lifecycle/deps.h"
#include "gateway/lifecycle/event_bus.h"
#include "gateway/events/wait_clock.h"

namespace corvane::gateway {

// The upload tracker of the import route, shared by every request of one start.
class ImportTempLifecycle;

// The largest body the import route stores: 2 GiB.
inline constexpr std::uint64_t IMPORT_UPLOAD_LIMIT_BYTES = 2147483648ULL;

struct GatewayState {
  std::filesystem::path imports_dir;  // receives audio uploaded to the import route
  std::shared_ptr<GatewayDeps> deps;
  EventBus events;
  std::shared_ptr<ImportTempLifecycle> import_lifecycle;
  std::uint64_t import_upload_limit = IMPORT_UPLOAD_LIMIT_BYTES;  // also the size each upload reserves
  bool remote_recording_prearmed = false;  // as read when the gateway started
  bool lan_enabled = false;                // as read when the gateway started
  // The clock of the server-sent waits (events/wait_clock.h); none means the system's.
  std::shared_ptr<const events::WaitClock> clock;
};

}  // namespace corvane::gateway
