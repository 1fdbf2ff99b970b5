/*
 * Names the temporary file and passes the replacement on to the durable writer.
 */
#include "gateway/fs.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/durable_write.h"
#include "util/utf8.h"

namespace corvane::gateway {

std::string temp_name_for(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  // A target of "a.json" gives "a.json.tmp", while a path ending in a slash has no file name and
  // gives "gateway.tmp.tmp".
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) name = "gateway.tmp";
  return name + ".tmp";
}

util::Status atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  return util::durable_atomic_write(target, temp_name_for(target), bytes);
}

util::Status atomic_write_with(const std::filesystem::path& target, std::string_view bytes, const PrepareTemp& prepare) {
  return util::durable_atomic_write(target, temp_name_for(target), bytes, prepare);
}

util::Status owner_only(const std::filesystem::path& temp) {
  // chmod sets exactly these bits whatever the umask; errno is read before another call can change
  // it.
  if (::chmod(temp.c_str(), 0600) != 0) return util::fail(util::os_error_text(errno));
  return util::ok();
}

}  // namespace corvane::gateway
