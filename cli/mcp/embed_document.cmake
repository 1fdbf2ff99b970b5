# Writes a C++ source defining corvane::cli::mcp::manifest::embedded_document() as the bytes of INPUT.
file(READ "${INPUT}" content)
string(FIND "${content}" ")corvane_document\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT}; do not edit.\n#include \"mcp/manifest.h\"\n\n"
     "namespace corvane::cli::mcp::manifest {\n\n"
     "std::string_view embedded_document() {\n  static constexpr std::string_view DOCUMENT = R\"corvane_document(${content})corvane_document\";\n"
     "  return DOCUMENT;\n}\n\n}  // namespace corvane::cli::mcp::manifest\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
