/*
 * Reads, changes and writes the system's entry in a client's configuration, and forms the
 * arguments for clients edited through their own tool. For a JSON file the pieces fit together as
 * read_root, merge_server_keyed, write_root, with the other members carried along in the same
 * value. server_args feeds both the JSON entry and cli_add_args, so both forms start the server
 * client alike; read_status_keyed finds the token file again in those arguments.
 */
#include "gateway/mcp/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "util/durable_write.h"
#include "util/utf8.h"

namespace corvane::gateway::mcp {

std::optional<std::string> read_utf8_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  // An empty file sets the fail flag on `buffer`, not on `in`, so it comes back as empty text and
  // not as a failure.
  buffer << in.rdbuf();
  if (in.bad() || !util::is_valid_utf8(buffer.str())) return std::nullopt;
  return buffer.str();
}

util::Result<util::Json> read_root(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // A missing file, or a link to one, reads as an empty configuration. Other errors, such as
  // denied access, must fail: answering an empty object would let a later write replace content
  // that was not read.
  if (ec == std::errc::no_such_file_or_directory) return util::Json::object();
  if (ec) return util::fail("cannot read " + util::utf8_lossy_path(path) + ": " + util::os_error_text(ec.value()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail("cannot read " + util::utf8_lossy_path(path) + ": " + util::os_error_text(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return util::fail("cannot read " + util::utf8_lossy_path(path) + ": " + util::os_error_text(errno));
  std::string text = buffer.str();
  if (!util::is_valid_utf8(text)) {
    return util::fail("cannot read " + util::utf8_lossy_path(path) + ": stream did not contain valid UTF-8");
  }
  // Drops a UTF-8 byte order mark. A file of just those three bytes becomes empty and then counts
  // as an empty object below.
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (util::utf8_trim(text).empty()) return util::Json::object();
  auto parsed = util::parse_strict(text);
  if (!parsed) return util::fail(util::utf8_lossy_path(path) + " is not valid JSON: " + parsed.error());
  // The strict parser decides what is accepted; its value then passes through compact text into
  // the util::Json that the merge and the status reader take.
  return util::Json::parse(util::to_compact(*parsed));
}

EntryStatus read_status_keyed(const util::Json& root, std::string_view group) {
  if (!root.is_object()) return {};
  auto servers = root.find(std::string(group));
  if (servers == root.end() || !servers->is_object()) return {};
  auto entry = servers->find(std::string(ENTRY_KEY));
  if (entry == servers->end()) return {};
  // The member's existence alone makes the entry present, even if it is null or has no usable
  // args.
  EntryStatus status{.present = true};
  if (!entry->is_object()) return status;
  auto args = entry->find("args");
  if (args == entry->end() || !args->is_array()) return status;
  for (std::size_t i = 0; i < args->size(); ++i) {
    // With mcp, --server, the URL, --token-file and a path, the flag matches at index 3 and the
    // path is taken from 4. The first flag decides; if it stands last or a non-text follows, there
    // is no token file.
    if ((*args)[i] == "--token-file") {
      if (i + 1 < args->size() && (*args)[i + 1].is_string()) status.token_file = (*args)[i + 1].get<std::string>();
      break;
    }
  }
  return status;
}

bool cli_entry_present(std::string_view text, ClientId client) {
  if (client == ClientId::Codex) {
    const std::string header = "[mcp_servers." + std::string(ENTRY_KEY) + "]";
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find('\n', start);
      // Without this, npos + 1 would wrap to 0 and the scan would start over for ever. With it,
      // the last line sets start to size + 1, which ends the loop.
      if (end == std::string_view::npos) end = text.size();
      if (util::utf8_trim(text.substr(start, end - start)) == header) return true;
      start = end + 1;
    }
    return false;
  }
  if (client == ClientId::ClaudeCode) {
    auto parsed = util::parse_strict(text);
    if (!parsed) return false;
    return read_status_keyed(util::Json::parse(util::to_compact(*parsed)), "mcpServers").present;
  }
  return false;
}

std::string server_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::vector<std::string> server_args(std::string_view token_file, std::uint16_t port) {
  return {"mcp", "--server", server_url(port), "--token-file", std::string(token_file)};
}

util::Json server_entry(std::string_view command, std::string_view token_file, std::uint16_t port) {
  util::Json entry = util::Json::object();
  entry["args"] = server_args(token_file, port);
  entry["command"] = std::string(command);
  return entry;
}

// A missing group is created, but one of another type is refused and not overwritten; both
// refusals leave root unchanged. An existing entry is replaced whole, while its neighbours in the
// group stay.
util::Status merge_server_keyed(util::Json& root, std::string_view group, std::string_view command,
                                std::string_view token_file, std::uint16_t port) {
  if (!root.is_object()) return util::fail("config root is not a JSON object");
  const std::string key(group);
  if (!root.contains(key)) root[key] = util::Json::object();
  auto& servers = root[key];
  if (!servers.is_object()) return util::fail(std::string(group) + " is not a JSON object");
  servers[std::string(ENTRY_KEY)] = server_entry(command, token_file, port);
  return util::ok();
}

util::Status write_root(const std::filesystem::path& path, const util::Json& root) {
  std::string bytes;
  // Serialising comes first, so a value that cannot be written out fails before the disk is
  // touched.
  try {
    bytes = util::to_pretty(root);
  } catch (const std::exception& e) {
    return util::fail(std::string("failed to serialize the config: ") + e.what());
  }
  std::filesystem::path target = path;
  std::error_code ec;
  // The write puts a new file in the target's place, which would turn a symbolic link into a plain
  // file. Resolving it first keeps the link and replaces the file behind it. If it cannot be
  // resolved, the given path is used.
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = resolved;
  }
  const auto folder = target.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec)
      return util::fail("cannot create " + util::utf8_lossy_path(folder) + ": " + util::os_error_text(ec.value()));
  }
  std::optional<mode_t> mode;
  struct stat st{};
  // The mask drops the file type and keeps the permission bits. Without an existing file, mode
  // stays empty and the new file keeps the mode it was created with.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // For mcp.json and process 4120 this is "mcp.json.tmp.4120". Two processes get different names;
  // within one process, client_lock has to keep writers of the same file apart.
  const std::string temp_name = target.stem().string() + ".json.tmp." + std::to_string(::getpid());
  auto keep_mode = [mode](const std::filesystem::path& temp) -> util::Status {
    if (mode) (void)::chmod(temp.c_str(), *mode);
    return util::ok();
  };
  if (auto written = util::durable_atomic_write(target, temp_name, bytes, keep_mode); !written) {
    return util::fail("failed to write " + util::utf8_lossy_path(folder / temp_name) + ": " + written.error());
  }
  return util::ok();
}

std::vector<std::string> cli_add_args(ClientId client, std::string_view command, std::string_view token_file,
                                      std::uint16_t port) {
  std::vector<std::string> args{"mcp", "add", std::string(ENTRY_KEY)};
  for (auto& s : cli_scope_args(client)) args.push_back(std::move(s));
  // Ends the tool's own options, so that --server and --token-file are passed on as part of the
  // command. For Claude Code the line reads: mcp add corvane -s user -- command mcp --server and
  // so on.
  args.push_back("--");
  args.emplace_back(command);
  for (auto& s : server_args(token_file, port)) args.push_back(std::move(s));
  return args;
}

std::vector<std::string> cli_remove_args(ClientId client) {
  std::vector<std::string> args{"mcp", "remove", std::string(ENTRY_KEY)};
  // The same scope as in cli_add_args, so that the removal looks where the entry was added.
  for (auto& s : cli_scope_args(client)) args.push_back(std::move(s));
  return args;
}

}  // namespace corvane::gateway::mcp
