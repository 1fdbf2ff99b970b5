/*
 * Takes one upload from its query string to a queued import job. The request passes a chain of
 * checks in submit_import, cheapest first, and each failed check returns at once. Two local owners
 * carry the cleanup: the tracker reservation and the temp file guard undo their work when the
 * coroutine ends, until commit and into_path hand both over to the new job. Hence the hand-over
 * comes only after the host has accepted the job.
 */
#include "gateway/upload/import_route.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "database/settings_repository.h"
#include "gateway/analytics.h"
#include "gateway/lifecycle/import_lifecycle.h"
#include "gateway/routes/handler_support.h"
#include "gateway/types/responses.h"
#include "gateway/upload/temp_file.h"
#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::upload";

using analytics::Admission;

// The size is empty for refusals made before any byte was counted.
void admission(Admission outcome, std::optional<std::uint64_t> bytes) {
  analytics::emit_import_admission(outcome, analytics::size_bucket(bytes));
}

// The stored transcription settings' provider and model, read once more at once when the first read fails.
shell::Task<GwResult<std::optional<database::TranscriptSetting>>> transcript_settings(const GatewayState& state) {
  // The loop needs no end condition: attempt 0 may fail and go round, attempt 1 returns either
  // way.
  for (int attempt = 0;; ++attempt) {
    auto work = [deps = state.deps] { return database::SettingsRepository::get_transcript_config(deps->pool()); };
    auto read = co_await on_blocking_pool(state, std::move(work));
    // A successful read that finds no stored row is an empty optional inside a good result, so it
    // is returned as it is and not retried.
    if (read) co_return std::move(*read);
    if (attempt == 1) {
      state.deps->host()->track_event("import_config_read_error", {{"retried", "true"}});
      co_return std::unexpected(GatewayError::internal("failed to read transcription config: " + read.error().text()));
    }
  }
}

shell::Task<HandlerResult> submit_import(RequestContext& context) {
  auto query = GwQuery<ImportQuery>::extract(context.request);
  if (!query) co_return std::unexpected(std::move(query.error()));
  if (auto known = validate_import_provider(query->provider); !known) co_return std::unexpected(std::move(known.error()));
  auto extension = validated_extension(query->filename);
  if (!extension) {
    admission(Admission::RejectedUnsupportedType, std::nullopt);
    co_return std::unexpected(from_upload_error(extension.error()));
  }
  const GatewayState& state = context.state;
  if (!state.import_lifecycle) co_return std::unexpected(GatewayError::internal("the upload tracker is not running"));
  // The true size is unknown before the body is read, so the upload limit stands in for it; the
  // counted bytes follow in reconcile_and_check_decoded.
  auto reservation = state.import_lifecycle->reserve(*extension, state.import_upload_limit);
  if (!reservation) {
    admission(Admission::RejectedNoCapacity, std::nullopt);
    // std::get throws when the variant holds another alternative, so a new kind of refusal from
    // reserve needs its own branch here.
    const auto& full = std::get<BudgetFull>(reservation.error());
    co_return std::unexpected(GatewayError::too_many_requests_coded(
        "import_budget_full", "too many or too large imports in progress; retry shortly", full.retry_after_secs));
  }
  if (!context.request.body) co_return std::unexpected(from_upload_error(UploadEmptyBody{}));
  auto stored = co_await stream_to_temp(*context.request.body, state.imports_dir, query->filename,
                                        state.import_upload_limit);
  if (!stored) {
    // Streaming stops at the limit, so the full size is never learned and the bucket is named
    // directly instead of being computed.
    if (std::holds_alternative<UploadTooLarge>(stored.error())) {
      analytics::emit_import_admission(Admission::RejectedTooLarge, analytics::SizeBucket::Larger);
    }
    co_return std::unexpected(from_upload_error(stored.error()));
  }
  // The move empties the guard inside `stored`, which leaves `file` as the one owner that would
  // delete the upload.
  ImportTempGuard file = std::move(stored->file);
  const std::uint64_t bytes = stored->bytes;
  auto checked = state.import_lifecycle->reconcile_and_check_decoded(reservation->id(), *extension, bytes);
  if (!checked) {
    admission(Admission::RejectedTooLarge, bytes);
    const auto& large = std::get<DecodedTooLarge>(checked.error());
    co_return std::unexpected(GatewayError::payload_too_large(fmt::format(
        "estimated decoded size {} bytes exceeds the {} byte in-memory limit", large.estimated_bytes, large.limit_bytes)));
  }
  // Read while the guard still holds the path: after into_path below, path() would throw.
  const std::string source = util::utf8_lossy(file.path().string());
  std::string title = bounded_title(query->title ? std::move(*query->title) : query->filename);

  auto settings = co_await transcript_settings(state);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  std::optional<std::string> provider = query->provider;
  std::optional<std::string> model = query->model;
  // The stored pair is used whole or not at all. A query with only provider "groq" keeps its model
  // absent, since the stored model may belong to another provider.
  if (*settings && !(*settings)->model.empty() && !provider && !model) {
    provider = (*settings)->provider;
    model = (*settings)->model;
  }
  auto host = state.deps->host();
  host->track_event("import_model_resolved", {{"provider", provider.value_or("")}});

  // The call is made apart from its await (shell/runtime.h's coroutine-temporary rule).
  std::filesystem::path source_path(source);
  auto submitting = host->submit_import_job(std::move(source_path), std::move(title), query->language, model, provider);
  auto job = co_await std::move(submitting);
  // On this return `file` still holds the path, so a job the host refused leaves no upload behind.
  if (!job) co_return std::unexpected(std::move(job.error()));
  // into_path disarms the guard, so the file outlives this request. The job id is read here before
  // the response below moves it away.
  reservation->commit(*job, file.into_path(), bytes);
  admission(Admission::Admitted, bytes);
  host->track_event("agent_job_created", {{"origin", "agent"}, {"kind", "import"}});
  co_return json_response(http::status::accepted, util::to_compact(to_json(JobIdResponse{std::move(*job)})));
}

}  // namespace

// Stops at the first field that fails to parse and returns that field's message; a missing
// filename is reported before the options are looked at.
std::expected<ImportQuery, std::string> ImportQuery::from_query(const QueryFields& fields) {
  ImportQuery query;
  auto filename = fields.required_string("filename");
  if (!filename) return std::unexpected(std::move(filename.error()));
  query.filename = std::move(*filename);
  // Pairs each query name with the member it fills, so another optional text field needs just one
  // more entry.
  const std::pair<std::string_view, std::optional<std::string>*> optional[] = {
      {"title", &query.title}, {"language", &query.language}, {"model", &query.model}, {"provider", &query.provider}};
  for (const auto& [name, field] : optional) {
    auto value = fields.optional_string(name);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = std::move(*value);
  }
  return query;
}

GwResult<void> validate_import_provider(const std::optional<std::string>& provider) {
  if (!provider) return {};
  // Collected while searching, and used only when no entry matches: "localWhisper, parakeet, ...".
  std::string names;
  for (std::string_view known : IMPORT_PROVIDERS) {
    if (*provider == known) return {};
    if (!names.empty()) names += ", ";
    names += known;
  }
  return std::unexpected(GatewayError::invalid_request(
      fmt::format("unknown transcription provider '{}'; expected one of: {}", *provider, names)));
}

std::string bounded_title(std::string title) {
  if (title.size() <= IMPORT_TITLE_LIMIT_BYTES) return title;
  // title[cut] exists because the title is longer than the limit. UTF-8 continuation bytes have
  // the top bits 10, so the loop steps back to the start of a character: with 199 ASCII bytes and
  // then a two-byte one, index 200 is a continuation byte and the cut moves to 199.
  std::size_t cut = IMPORT_TITLE_LIMIT_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t before = title.size();
  title.resize(cut);
  CZ_INFO("import title truncated from {} to {} bytes to fit the folder-name limit", before, cut);
  return title;
}

// The coroutine keeps a reference to the context, which must therefore live until the returned
// task has finished.
MethodRoute import_upload_route(Method method) {
  return {method, [](RequestContext& context) { return submit_import(context); }};
}

}  // namespace corvane::gateway
