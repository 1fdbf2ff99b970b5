/*
 * Asks the host for its audio devices, converts each one and answers them together as JSON. A
 * failed listing ends the handler with the host's error, while an empty listing is still an ok
 * reply.
 */
#include "gateway/routes/devices.h"

#include "gateway/types/responses.h"

namespace corvane::gateway {

MethodRoute devices_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            auto host = context.state.deps->host();
            auto pending = host->list_audio_devices();
            auto listed = co_await std::move(pending);
            if (!listed) co_return std::unexpected(std::move(listed.error()));
            DeviceListResponse reply;
            reply.devices.reserve(listed->size());
            for (const auto& device : *listed) reply.devices.push_back(device_dto(device));
            co_return json_response(http::status::ok, util::to_compact(to_json(reply)));
          }};
}

}  // namespace corvane::gateway
