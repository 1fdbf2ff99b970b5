// The gateway's whole-file replacement, used for its settings file, its certificate and key, and the credential
// files it hands to clients. The bytes go to "<file name>.tmp" beside the target (the text
// "gateway.tmp" stands in for a missing or non-UTF-8 file name) and are renamed over the target, so a reader
// sees the old or the new file whole. The write is durable (util/durable_write.h): the temporary file is
// owner-only (0600) from its creation, a link planted at its name is removed rather than followed, it is flushed
// before the rename and removed again when a step fails, and the folder entry is flushed after the rename.
//
// Errors: the operating-system error of the failing step ("Is a directory (os error 21)"). No lock is taken:
// callers that may write one target concurrently serialise themselves (the settings file under
// CONFIG_WRITE_LOCK). Creates no folders.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::gateway {

// A step applied to the complete temporary file before the rename (the callers set its bits to 0600).
using PrepareTemp = std::function<util::Status(const std::filesystem::path& temp)>;

// The bare name of the temporary file of `target`.
std::string temp_name_for(const std::filesystem::path& target);

util::Status atomic_write(const std::filesystem::path& target, std::string_view bytes);
util::Status atomic_write_with(const std::filesystem::path& target, std::string_view bytes, const PrepareTemp& prepare);

// The preparation step every caller of atomic_write_with passes: permission bits 0600.
util::Status owner_only(const std::filesystem::path& temp);

}  // namespace corvane::gateway
