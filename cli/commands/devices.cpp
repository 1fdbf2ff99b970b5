/*
 * Fetches the device list or the model list and prints it as a table. Each list command hands its
 * path and its namespace's own format_list to get_and_print, which calls the formatter in human
 * mode only, so --json shows the gateway's answer rather than these columns. Cells in a row must
 * keep the order of the headings, because they are matched by position.
 */
#include "commands/devices.h"

#include "commands/call_and_print.h"
#include "commands/fields.h"
#include "commands/table.h"

namespace corvane::cli::commands::devices {

std::string format_list(const nlohmann::json& answer) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& device : field_array(answer, "devices")) {
    rows.push_back({field_text(device, "name"), field_text(device, "device_type")});
  }
  return simple_table({"NAME", "TYPE"}, rows);
}

int list(const ClientContext& context, const output::OutputFlags& flags) {
  return get_and_print(context, flags, "/v1/devices", format_list);
}

}  // namespace corvane::cli::commands::devices

namespace corvane::cli::commands::models {

std::string format_list(const nlohmann::json& answer) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& model : field_array(answer, "models")) {
    // The const element must not be indexed by a missing key, so both lookups are guarded. A
    // missing size leaves an empty cell, while a missing custom flag reads "false".
    const bool has_size = model.is_object() && model.contains("size_mb");
    // Compared as JSON without conversion: the number 1 or the text "true" does not count as true.
    const bool custom = model.is_object() && model.contains("is_custom") && model["is_custom"] == true;
    rows.push_back({field_text(model, "name"), has_size ? output::compact(model["size_mb"]) : "",
                    field_text(model, "status"), field_text(model, "accuracy"), field_text(model, "speed"),
                    custom ? "true" : "false"});
  }
  return simple_table({"NAME", "SIZE_MB", "STATUS", "ACCURACY", "SPEED", "CUSTOM"}, rows);
}

int list(const ClientContext& context, const output::OutputFlags& flags) {
  return get_and_print(context, flags, "/v1/models", format_list);
}

}  // namespace corvane::cli::commands::models
