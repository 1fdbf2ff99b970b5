// The start-up task (its caller logs the step's heading) that creates the settings files that must exist before the first recording: "custom_words.json"
// and then "vad_config.json", each with its defaults when it is missing. Before that it removes the temporary files
// that durable writes of processes no longer running left in the application-data folder. Failures are logged and
// start-up goes on.
#pragma once

namespace corvane::config {

void initialize_default_config_files();

}  // namespace corvane::config
