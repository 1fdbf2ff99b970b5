#include "gateway/routes/models.h"

#include <string>
#include <utility>
#include <vector>

#include "whisper_engine/commands.h"

namespace corvane::gateway {

shell::Task<GwResult<ModelListResponse>> list_models(std::shared_ptr<whisper_engine::WhisperEngine> engine) {
  if (!engine) {
    co_return std::unexpected(
        GatewayError::service_unavailable(std::string(whisper_engine::commands::ENGINE_NOT_INITIALIZED)));
  }
  auto pending = engine->discover_models();
  std::vector<whisper_engine::ModelInfo> found = co_await std::move(pending);
  ModelListResponse reply;
  reply.models.reserve(found.size());
  for (const auto& info : found) reply.models.push_back(model_dto(info));
  co_return reply;
}

MethodRoute models_route(Method method) {
  return {method, [](RequestContext&) -> shell::Task<HandlerResult> {
            auto pending = list_models(whisper_engine::commands::shared_engine());
            auto listed = co_await std::move(pending);
            if (!listed) co_return std::unexpected(std::move(listed.error()));
            co_return json_response(http::status::ok, util::to_compact(to_json(*listed)));
          }};
}

}  // namespace corvane::gateway
