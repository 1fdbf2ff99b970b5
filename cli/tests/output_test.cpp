/*
 * Calls the helpers behind the command line directly and compares the exact text they return:
 * bodies, errors and versions in each output mode, tables, url encoding, inline or file input, and
 * the advice for an API that is off. No gateway or child process is started, and the file test
 * alone writes to disk, in its own ProgramHome. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "commands/doctor.h"
#include "commands/inline_or_file.h"
#include "commands/system.h"
#include "commands/table.h"
#include "output/output.h"
#include "program_support.h"

namespace corvane::cli {
namespace {

using nlohmann::json;
using output::OutputFlags;

TEST(CliOutput, BodiesFollowTheModeAndSortObjectKeys) {
  // With both flags set, JSON wins over quiet, for bodies and for the version alike.
  const OutputFlags human{}, as_json{.json = true}, quiet{.quiet = true}, both{.json = true, .quiet = true};
  const json health = json::parse(R"({"webhooks":{"z":1,"a":2},"version":"v","status":"ok"})");
  // Each top-level key gets a line of its own, while a nested object stays on one line as compact
  // JSON.
  EXPECT_EQ(output::format_body(human, health), "status: ok\nversion: v\nwebhooks: {\"a\":2,\"z\":1}");
  EXPECT_EQ(output::format_body(as_json, health), R"({"status":"ok","version":"v","webhooks":{"a":2,"z":1}})");
  EXPECT_EQ(output::format_body(both, health), output::format_body(as_json, health));
  EXPECT_EQ(output::format_body(quiet, health), "");
  // A top-level string is printed without JSON quotes.
  EXPECT_EQ(output::format_body(human, json("bare é")), "bare é");
  EXPECT_EQ(output::format_body(human, json::parse(R"([1,"a",null])")), R"([1,"a",null])");
  EXPECT_EQ(output::format_body(human, json(nullptr)), "null");

  EXPECT_EQ(output::format_error(human, "gone"), "error: gone");
  // Quiet drops bodies but not errors, or a failure would go by without a word.
  EXPECT_EQ(output::format_error(quiet, "gone"), "error: gone");
  EXPECT_EQ(output::format_error(as_json, "gone \"x\""), R"({"error":"gone \"x\""})");
  EXPECT_EQ(output::format_version(human, "1.2.3"), "corvane-zyle 1.2.3");
  EXPECT_EQ(output::format_version(quiet, "1.2.3"), "1.2.3");
  EXPECT_EQ(output::format_version(both, "1.2.3"), R"({"version":"1.2.3"})");
}

TEST(CliTable, ColumnsAreAsWideAsTheirWidestCellWithoutTrailingBlanks) {
  // The widest cell, "abcdef", sets the column to 6 and two blanks follow, so TITLE starts after 8
  // characters.
  EXPECT_EQ(commands::simple_table({"ID", "TITLE"}, {{"abcdef", "x"}}), "ID      TITLE\nabcdef  x");
  EXPECT_EQ(commands::simple_table({"NAME"}, {{"a"}, {"long name"}}), "NAME\na\nlong name");
  EXPECT_EQ(commands::simple_table({"ID", "T"}, {}), "ID  T");
  // Widths are bytes, filling is by characters: "é" is two bytes, so its column is two wide.
  EXPECT_EQ(commands::simple_table({"A", "B"}, {{"é", "1"}, {"x", "2"}}), "A   B\né   1\nx   2");
}

TEST(CliUrlencode, KeepsUnreservedBytesAndEncodesEveryOther) {
  EXPECT_EQ(commands::system::urlencode(""), "");
  EXPECT_EQ(commands::system::urlencode("aZ09-._~"), "aZ09-._~");
  // Encoding goes byte by byte: "é" is two bytes in UTF-8 and becomes %C3%A9, and a blank becomes
  // %20, not a plus sign.
  EXPECT_EQ(commands::system::urlencode("budget review/%+é"), "budget%20review%2F%25%2B%C3%A9");
  EXPECT_EQ(commands::system::urlencode("a&b=c"), "a%26b%3Dc");
}

TEST(CliInlineOrFile, InlineWinsTheFileIsReadUnchangedAndFailuresAreNamed) {
  testing::ProgramHome home;
  const auto file = home.root() / "body.json";
  home.write_file(file, " {\"a\":1}\n");
  // The path does not exist, so this also shows that the file is not read when an inline value is
  // given.
  EXPECT_EQ(commands::read_inline_or_file("inline", home.root() / "missing"), "inline");
  EXPECT_EQ(commands::read_inline_or_file(std::nullopt, file), " {\"a\":1}\n");
  EXPECT_EQ(commands::read_inline_or_file(std::nullopt, home.root() / "missing").error(),
            "failed to read " + (home.root() / "missing").string() + ": No such file or directory");
  EXPECT_EQ(commands::read_inline_or_file(std::nullopt, std::nullopt).error(),
            "either an inline value or --file must be given");
}

TEST(CliRefusedWhileOff, HintsOnlyForAnApiThatIsOffOrRefuses) {
  const std::string advice = "\nturn the API on - and allow this app - in Corvane > Settings > Apps & scripts";
  EXPECT_EQ(commands::doctor::refused_while_off_message(client::ClientError::connect()),
            "the local API is not listening" + advice);
  EXPECT_EQ(commands::doctor::refused_while_off_message(client::ClientError::from_status(403, "off")),
            "refused (HTTP 403): off" + advice);
  // An empty result means there is no advice to give. A 503 gets none even when its message says
  // api_disabled.
  EXPECT_FALSE(commands::doctor::refused_while_off_message(client::ClientError::timeout()));
  EXPECT_FALSE(commands::doctor::refused_while_off_message(client::ClientError::from_status(503, "api_disabled")));
}

}  // namespace
}  // namespace corvane::cli
