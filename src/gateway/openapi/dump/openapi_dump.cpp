// openapi_dump FILE: writes the command-line client's copy of the gateway's OpenAPI document (keys sorted at every
// depth, an empty version, one final line feed) to FILE, or to standard output without an argument. The build
// runs it to make the copy the client embeds, so the copy always follows the route table of the same build. An
// unchanged copy is left untouched, so what embeds it is not rebuilt.
#include <cstdio>
#include <filesystem>
#include <string>

#include "gateway/openapi/document.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "openapi_dump: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace openapi = corvane::gateway::openapi;
  auto copy = openapi::client_copy(openapi::document_json());
  if (!copy) return fail(copy.error());
  if (argc < 2) {
    if (std::fwrite(copy->data(), 1, copy->size(), stdout) != copy->size() || std::fflush(stdout) != 0) {
      return fail("could not write the document");
    }
    return 0;
  }
  const std::filesystem::path target = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return fail(target.parent_path().string() + ": " + ec.message());
  if (auto current = corvane::util::read_bounded_regular_file(target); current && *current && **current == *copy) {
    return 0;
  }
  auto written =
      corvane::util::durable_atomic_write(target, corvane::util::unique_temp_name(target.filename().string()), *copy);
  if (!written) return fail(written.error());
  return 0;
}
