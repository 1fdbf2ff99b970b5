#include "gateway/server/loopback.h"

#include "config/app_paths.h"
#include "gateway/fs.h"
#include "util/durable_write.h"

namespace corvane::gateway::loopback {

util::Result<std::filesystem::path> token_file_path() { return config::get_config_file_path(TOKEN_FILE_NAME); }

util::Status write_token_file(const std::filesystem::path& path, std::string_view token) {
  if (path.has_parent_path()) {
    if (auto made = util::create_private_dirs(path.parent_path()); !made) {
      return util::fail("Failed to create app data directory: " + made.error());
    }
  }
  if (auto written = atomic_write_with(path, token, owner_only); !written) {
    return util::fail("Failed to write loopback token file: " + written.error());
  }
  return {};
}

}  // namespace corvane::gateway::loopback
