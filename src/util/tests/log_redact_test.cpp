/*
 * Pins how device names, paths, URLs, secrets and titles are hidden in log text. The tables pair
 * an input with its exact output, including inputs that must come back unchanged. Single passes
 * are tested on their own, and sanitize_log_line is tested for their combined effect on a line; it
 * returns an empty optional when nothing needs to change. Names given to hash_and_remember stay in
 * a set shared by the whole process, so they outlast the test that added them.
 */
#include "util/log_redact.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "util/json.h"
#include "util/url.h"

namespace corvane::util {
namespace {

// Turns the empty result for an unchanged line back into the input, so a table can list changed
// and unchanged lines alike.
std::string sanitized(std::string_view line) {
  auto r = sanitize_log_line(line);
  return r ? *r : std::string(line);
}

struct Case {
  std::string input;
  std::string expected;
};

// Everything that touches the process-wide remembered set lives in this one test, in order, so the cap is exact.
TEST(RememberedNames, TokensMemoryLongestFirstAndCap) {
  // No bytes are hashed for the empty name, so the token is the FNV-1a starting value. It is not
  // among the four names counted below.
  EXPECT_EQ(hash_and_remember(""), "dev#811c9dc5");
  EXPECT_EQ(hash_and_remember("foobar"), "dev#bf9cf968");  // FNV-1a 32 vector
  EXPECT_EQ(sanitized("opened foobar ok"), "opened dev#bf9cf968 ok");

  // 4 bytes: a token, but not remembered; 5 bytes: remembered.
  hash_and_remember("Mic1");
  EXPECT_FALSE(sanitize_log_line("using Mic1 now"));
  const std::string five = hash_and_remember("Mic12");
  EXPECT_EQ(sanitized("using Mic12 now"), "using " + five + " now");

  // One name inside another: the longer one is replaced first and shows as one token.
  const std::string usb = hash_and_remember("USB Audio");
  const std::string usb_pro = hash_and_remember("USB Audio Pro");
  // Replacing USB Audio first would leave its token followed by a stray Pro.
  EXPECT_EQ(sanitized("swap USB Audio Pro -> USB Audio"), "swap " + usb_pro + " -> " + usb);

  // A line holding a remembered name passes through the path passes even without path characters... and with.
  EXPECT_EQ(sanitized("foobar at /home/alice/x"), "dev#bf9cf968 at /home/<user>/x");

  // Container forms.
  EXPECT_EQ(redact_device(std::optional<std::string>()), "None");
  EXPECT_EQ(redact_device(std::optional<std::string>("foobar")), "Some(dev#bf9cf968)");
  EXPECT_EQ(redact_device(std::vector<std::string>{"foobar", ""}), "[dev#bf9cf968, dev#811c9dc5]");
  EXPECT_EQ(redact_device(std::vector<std::string>{}), "[]");

  // Fill to 256 (four are remembered so far), then the 257th is hashed but not remembered.
  for (int i = 0; i < 252; ++i) hash_and_remember("filler-device-" + std::to_string(i));
  EXPECT_NE(sanitized("x filler-device-251"), "x filler-device-251");
  const std::string late = hash_and_remember("Late Device");
  EXPECT_EQ(late.rfind("dev#", 0), 0u);
  // Four characters of dev# and eight hex digits make 12: a full set stops the remembering, not
  // the token.
  EXPECT_EQ(late.size(), 12u);
  EXPECT_FALSE(sanitize_log_line("opened Late Device"));
}

TEST(RedactPaths, PassesTable) {
  // Roots match in lower case too and keep their spelling. A title goes when the stamp ends its
  // name: Standup stays before .mp4 but goes before a full stop that closes the sentence. Its
  // length is in characters, so Café ☕ is 6 although it takes 9 bytes. The last row is earlier
  // output and must pass through unchanged.
  const std::vector<Case> cases = {
      {"/Users/alice/Movies", "/Users/<user>/Movies"},
      {R"(C:\Users\bob\x)", R"(C:\Users\<user>\x)"},
      {"c:/users/dave/x", "c:/users/<user>/x"},
      {"/home/carol/x", "/home/<user>/x"},
      {"/Volumes/Backup/rec", "/Volumes/<volume>/rec"},
      {"/volumes/Data/x", "/volumes/<volume>/x"},
      {"/Users/a:b", "/Users/<user>:b"},
      {"/opt/app/x", "/opt/app/x"},
      {R"(open \\server\share failed)", R"(open \\<host>\share failed)"},
      {R"(path:\\nas01\media)", R"(path:\\<host>\media)"},
      {R"(\\?\UNC\server\share)", R"(\\?\UNC\<host>\share)"},
      {R"(\\?\unc\server\share)", R"(\\?\unc\<host>\share)"},
      {R"(\\.\pipe\x)", R"(\\.\pipe\x)"},
      {"/Weekly sync_2024-05-01_10-30/audio.mp4", "/<title:11 chars>_2024-05-01_10-30/audio.mp4"},
      {"/home/alice/rec/Team Sync_2024-05-01_10-30 done", "/home/<user>/rec/<title:9 chars>_2024-05-01_10-30 done"},
      {"/rec/Café ☕_2024-05-01_10-30", "/rec/<title:6 chars>_2024-05-01_10-30"},
      {"/rec/Standup_2024-05-01_10-30.mp4", "/rec/Standup_2024-05-01_10-30.mp4"},
      {"saved /rec/Standup_2024-05-01_10-30.", "saved /rec/<title:7 chars>_2024-05-01_10-30."},
      {"saved /rec/Standup_2024-05-01_10-30. next", "saved /rec/<title:7 chars>_2024-05-01_10-30. next"},
      {"(/rec/A_2024-05-01_10-30), /rec/B_2024-05-01_10-30]", "(/rec/<title:1 chars>_2024-05-01_10-30), /rec/<title:1 chars>_2024-05-01_10-30]"},
      {"/rec/<title:7 chars>_2024-05-01_10-30/x", "/rec/<title:7 chars>_2024-05-01_10-30/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_paths_in_text(c.input), c.expected) << c.input;
  // The literal is split because \xffce would be read as one escape. The bad byte goes with the
  // user name here; in the next line it remains and becomes U+FFFD.
  EXPECT_EQ(redact_path(std::filesystem::path("/home/al\xff" "ce/x")), "/home/<user>/x");
  EXPECT_EQ(redact_path(std::filesystem::path("/tmp/\xff")), "/tmp/\xEF\xBF\xBD");
}

// The expected serialisations come from a browser-grade URL implementation (see golden/make_url_cases.mjs).
TEST(RedactUrl, MatchesReferenceTable) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/src/util/tests/golden/url_cases.json");
  ASSERT_TRUE(in) << "missing url_cases.json";
  std::stringstream ss;
  ss << in.rdbuf();
  auto table = parse_strict(ss.str());
  ASSERT_TRUE(table) << table.error();
  // An empty or cut-down table would let the loop pass without checking much.
  ASSERT_GT(table->size(), 50u);
  for (const auto& row : *table) {
    const std::string input = row["input"];
    auto parsed = parse_url(input);
    // A null href marks input the reference refuses, and parse_url must refuse it too.
    if (row["href"].is_null()) {
      EXPECT_FALSE(parsed) << input << " parsed as " << parsed->serialize();
      continue;
    }
    ASSERT_TRUE(parsed) << input;
    EXPECT_EQ(parsed->serialize(), row["href"].get<std::string>()) << input;
    EXPECT_EQ(redact_url(input), row["redacted"].get<std::string>()) << input;
  }
}

TEST(RedactUrl, FallbackAndFreeText) {
  const std::vector<Case> cases = {
      {"not a url", "not a url"},
      {"example.com/path?x=1#y", "example.com/path?<redacted>"},
      {"bob@example.com/a#frag?x", "example.com/a#<redacted>"},
      {"https://u:p@/x?y", "https:///x?<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.input), c.expected) << c.input;
  EXPECT_EQ(redact_urls_in_text("see https://u:p@h.com/x?k=v) and HTTPS://h.com/?a=b"),
            "see https://h.com/x?<redacted>) and HTTPS://h.com/?a=b");
  EXPECT_EQ(redact_urls_in_text("no links"), "no links");
  // The quote and comma after a query belong to the text around it, not to the query.
  EXPECT_EQ(redact_urls_in_text(R"({"url":"https://h.com/x?k=v","next":"https://h.com/y?t=2"})"),
            R"({"url":"https://h.com/x?<redacted>","next":"https://h.com/y?<redacted>"})");
  EXPECT_EQ(redact_urls_in_text("see https://h.com/x?k=v, then https://h.com/z."),
            "see https://h.com/x?<redacted>, then https://h.com/z.");
}

TEST(RedactSecrets, Table) {
  const std::string run31(31, 'a'), run32 = std::string(31, 'a') + "B";
  // Several rows sit on either side of a limit. A run of 31 characters stays and one of 32 goes;
  // underscores are not part of the run, so key_ and _x survive. After sk- three characters are
  // too few and eight are enough. task_12345678 stays because its sk_ begins inside a word.
  const std::vector<Case> cases = {
      {"k=" + run31, "k=" + run31},
      {"k=" + run32, "k=[redacted]"},
      {"key_" + std::string(40, 'Z') + "_x", "key_[redacted]_x"},
      {"use sk-abcdefgh now", "use [redacted] now"},
      {"sk-abc", "sk-abc"},
      {"Authorization: Bearer abc.def-ghi_jk", "Authorization: [redacted]"},
      {"bearer abc", "bearer abc"},
      {"stripe sk_live_abcdefgh1", "stripe [redacted]"},
      {"task_12345678 done", "task_12345678 done"},
      {"provider said: invalid api_key=ab/c+d==", "provider said: invalid api_key=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.input;
}

TEST(SanitizeLogLine, CredentialsRemovedChecksumsKept) {
  // 64 lower-case hex digits, twice the length at which redact_secrets hides the run in its own
  // table; the lines holding it must come through whole.
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // A URL in a log line loses the values of credential parameters and keeps the rest, as with alt
  // and state, whereas redact_url drops the whole query. One line can need several passes: the
  // .config row hides the user name and the key. A label must be a whole word, so monkey and
  // max_tokens do not count as key or token.
  const std::vector<Case> cases = {
      {"GET https://user:pw@api.example.com/v1 failed", "GET https://api.example.com/v1 failed"},
      {"GET https://api.example.com/v1/models?key=AIzaSy0&alt=json", "GET https://api.example.com/v1/models?key=<redacted>&alt=json"},
      {"url=https://h.example/cb?code=abc&state=1&client_secret=zz", "url=https://h.example/cb?code=<redacted>&state=1&client_secret=<redacted>"},
      {"> Authorization: Bearer abc.def-ghi", "> Authorization: [redacted]"},
      {"headers {\"authorization\": \"Basic dXNlcjpwdw==\"}", "headers {\"authorization\": \"[redacted]\"}"},
      {"header x-api-key: abcd1234", "header x-api-key: [redacted]"},
      {R"({"api_key":"abc123"})", R"({"api_key":"[redacted]"})"},
      {"token Bearer eyJhbGciOi.x", "token [redacted]"},
      {"using sk-proj-abcdefgh12", "using [redacted]"},
      {"got Ab3" + std::string(37, 'x'), "got [redacted]"},
      {"[UPDATER] checksum sha256=" + digest + " ok", "[UPDATER] checksum sha256=" + digest + " ok"},
      {"cfg at /home/alice/.config?key=secretvalue", "cfg at /home/<user>/.config?key=<redacted>"},
      // Values after key-like labels go whatever their shape; the label and its quotes stay.
      {"key=a.b/c+d==", "key=[redacted]"},
      {"token: 12", "token: [redacted]"},
      {"client_secret=x", "client_secret=[redacted]"},
      {"password=\"two words\" ok", "password=\"[redacted]\" ok"},
      {"{'secret': 'hunter2'}", "{'secret': '[redacted]'}"},
      {"X-Api-Key: zz", "X-Api-Key: [redacted]"},
      {"Authorization: Digest u=1", "Authorization: [redacted]"},
      {"stripe sk_test_abcdefgh12", "stripe [redacted]"},
      {"url=\"https://h/x?token=abc\", next", "url=\"https://h/x?token=<redacted>\", next"},
      {"monkey=12 max_tokens: 512", "monkey=12 max_tokens: 512"},
      {"sha256=" + digest, "sha256=" + digest},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitized(c.input), c.expected) << c.input;
  // Nothing to redact: no copy is made, also where path characters or key words appear.
  for (std::string_view line : {"plain line with nothing", "moved /tmp/a to /tmp/b", "the key was accepted",
                                "sha256=deadbeef", "authorization failed"}) {
    EXPECT_FALSE(sanitize_log_line(line)) << line;
  }
}

TEST(NeutralTerms, RewritesTargetsAndAnalyticsMessages) {
  EXPECT_FALSE(neutral_log_terms("nothing here"));
  // Three spellings are replaced: all lower, first letter upper, all upper. This mixed one is none
  // of them and counts as no change.
  EXPECT_FALSE(neutral_log_terms("AnaLytics stays"));
  EXPECT_EQ(*neutral_log_terms("analytics Analytics ANALYTICS"), "metrics Metrics METRICS");
  auto [t, f, m] = neutral_log_parts("app_lib::analytics::commands", "src/analytics/mod", "sent analytics");
  EXPECT_EQ(t, "app_lib::metrics::commands");
  EXPECT_EQ(f, "src/metrics/mod");
  EXPECT_EQ(m, "sent metrics");
  // The message follows its origin: neither target nor file holds the word here, so the message
  // keeps it.
  auto [t2, f2, m2] = neutral_log_parts("app_lib::api", "src/api", "analytics off");
  EXPECT_EQ(m2, "analytics off");
}

TEST(RedactTitle, CountsScalarValues) {
  EXPECT_EQ(redact_title("Standup"), "<title:7 chars>");  // plain texts and literals pick the text form
  EXPECT_EQ(redact_title(std::string("Standup")), "<title:7 chars>");
  // Nine characters in 12 bytes, so counting bytes would show here.
  EXPECT_EQ(redact_title(std::string_view("Réunion ☕")), "<title:9 chars>");
  EXPECT_EQ(redact_title(std::optional<std::string>()), "None");
  EXPECT_EQ(redact_title(std::optional<std::string>("ab")), "Some(<title:2 chars>)");
  // The function is not applied to an empty optional; if it were, the x would show.
  EXPECT_EQ(redact_with(std::optional<std::string>(), [](std::string_view) { return std::string("x"); }), "None");
}

}  // namespace
}  // namespace corvane::util
