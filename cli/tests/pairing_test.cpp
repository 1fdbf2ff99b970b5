// Pinned local-network gateways: the fingerprint store, certificate pinning on every https request (the program as
// a child against an HTTPS stub with certificates made here) and pairing (in-process, the poll sleep injected).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commands/pair.h"
#include "config/fingerprints.h"
#include "gateway_stub.h"
#include "program_support.h"
#include "scoped_env.h"
#include "support/files.h"
#include "tls_stub.h"

namespace corvane::cli::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The cast to unsigned char matters: toupper is undefined for a negative char.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Builds the store's document from a map of base url to fingerprint, in the two-space layout the
// program itself writes.
std::string store_text(const std::map<std::string, std::string>& servers) {
  return json{{"servers", servers}}.dump(2);
}

TEST(CliPinning, OnlyThePinnedCertificateIsTrustedWhateverItsNameOrDates) {
  const auto current = make_certificate();
  const auto expired = make_certificate(/*expired=*/true);
  const auto other = make_certificate();
  const auto health = [](const StubRequest&) { return StubReply::json(200, R"({"status":"ok"})"); };
  ProgramHome home;
  const auto store = home.app_folder() / "paired-fingerprints.json";
  // Each call starts a new child, so a store file rewritten between calls is read afresh.
  const auto health_of = [&](const std::string& url) {
    return home.run({"--server", url, "health"}, {{"CORVANE_ZYLE_TOKEN", "t"}});
  };

  TlsStub stub(current, health);
  EXPECT_EQ(health_of(stub.base_url()).exit_code, 1);  // self-signed and not pinned
  // The pin is stored in upper case on purpose: hex case must not matter when it is compared with
  // the certificate.
  home.write_file(store, store_text({{stub.base_url(), upper(current.fingerprint)}}));
  const auto pinned = health_of(stub.base_url());
  EXPECT_EQ(pinned.exit_code, 0) << pinned.err;
  EXPECT_EQ(pinned.out, "status: ok\n");

  TlsStub old(expired, health);
  // Expired and reached by host name instead of the stub's own base url. The pin uses that same
  // url, since pins are found by the address the user gives.
  const std::string by_name = "https://localhost:" + std::to_string(old.port());
  home.write_file(store, store_text({{by_name, expired.fingerprint}}));
  EXPECT_EQ(health_of(by_name).exit_code, 0);

  TlsStub impostor(other, health);
  // The address is pinned to the first certificate while the server presents another, as when a
  // different machine answers there.
  home.write_file(store, store_text({{impostor.base_url(), current.fingerprint}}));
  const auto refused = health_of(impostor.base_url());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "error: pinned cert fingerprint mismatch: expected " + current.fingerprint + ", got " +
                             other.fingerprint + "\n");
  // The connection ends before any request is sent, so the token does not reach a server with the
  // wrong certificate.
  EXPECT_TRUE(impostor.requests().empty());

  // This replaces the file that held the pins, so even the first gateway, accepted above, is now
  // refused.
  home.write_file(store, "not json");
  const auto corrupt = health_of(stub.base_url());
  EXPECT_EQ(corrupt.exit_code, 1);  // default checks refuse the self-signed certificate
  EXPECT_TRUE(corrupt.err.starts_with("warning: paired-fingerprints store is corrupt; refusing to overwrite it: "))
      << corrupt.err;
}

class StoreFolder : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs apart, and leftovers under the same name are
  // removed first. The variable has to be set before store() is used, so that the path lies in
  // this folder and not in the user's own configuration.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("cz-pins-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    env_.set("XDG_CONFIG_HOME", root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path store() const { return config::fingerprint_store_path(); }
  // Creates the parent folder first, because an ofstream does not make missing folders.
  void write(const std::string& text) const {
    fs::create_directories(store().parent_path());
    std::ofstream(store(), std::ios::binary) << text;
  }
  std::string read() const { return support::read_whole_file(store()).value_or("<none>"); }

  fs::path root_;
  ScopedEnv env_;
};

TEST_F(StoreFolder, StoreReadsWritesAndNeverOverwritesACorruptFile) {
  EXPECT_TRUE(config::load_fingerprint_store(store())->servers.empty());  // missing
  write("{}");
  EXPECT_TRUE(config::load_fingerprint_store(store())->servers.empty());
  // A repeated key, a fingerprint that is not a string, a top level or a servers value that is not
  // an object, and cut-off text. The repeated key needs care of its own, as an ordinary JSON parse
  // would keep one of the two and silently lose a pin.
  for (const std::string bad : {R"({"servers":{"a":"1"},"servers":{"b":"2"}})", R"({"servers":{"a":1}})", "[1]",
                                R"({"servers":[]})", "{"}) {
    write(bad);
    const auto loaded = config::load_fingerprint_store(store());
    ASSERT_FALSE(loaded) << bad;
    EXPECT_TRUE(loaded.error().starts_with("paired-fingerprints store is corrupt; refusing to overwrite it: "));
    // Saving has to read the store first, so it fails with the same error and leaves the damaged
    // bytes for the user to recover.
    const auto saved = config::save_fingerprint("https://h:8421", "AB");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), loaded.error());
    EXPECT_EQ(read(), bad);
  }

  // With the damaged file gone, saving starts from an empty store.
  fs::remove(store());
  ASSERT_TRUE(config::save_fingerprint("https://b:8421", "CD"));
  ASSERT_TRUE(config::save_fingerprint("https://a:8421", "AbC"));
  // Addresses come out sorted although b was saved first, fingerprints are in lower case, and no
  // newline ends the file.
  EXPECT_EQ(read(), "{\n  \"servers\": {\n    \"https://a:8421\": \"abc\",\n    \"https://b:8421\": \"cd\"\n  }\n}");
  // One entry in the folder: saving leaves no temporary file beside the store.
  EXPECT_EQ(std::distance(fs::directory_iterator(store().parent_path()), fs::directory_iterator()), 1);

  std::ostringstream err;
  EXPECT_EQ(config::resolve_fingerprint_for_url("https://a:8421/v1/whoami", err), "abc");
  EXPECT_EQ(config::resolve_fingerprint_for_url("https://a:8421", err), "abc");
  // 84210 begins with 8421, so a plain prefix comparison would wrongly find the pin. The port has
  // to end where the pinned address ends.
  EXPECT_EQ(config::resolve_fingerprint_for_url("https://a:84210/v1/whoami", err), std::nullopt);
  // The same trap for a shorter pin: one for port 842 must not apply to 8421.
  ASSERT_TRUE(config::save_fingerprint("https://h:842", "ee"));
  EXPECT_EQ(config::resolve_fingerprint_for_url("https://h:8421/v1/whoami", err), std::nullopt);
  EXPECT_EQ(err.str(), "");
}

// Pairing in-process: output captured, sleeps counted, answers of the poll route scripted in order.
class Pairing : public StoreFolder {
 protected:
  // Pairing makes its requests from this process, so libcurl is set up once before the first test
  // of the suite.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  struct Outcome {
    int exit_code;
    std::string out, err;
  };

  // Runs pairing with std::cout and std::cerr redirected into local buffers. Both are put back
  // before returning, since the streams would otherwise point at buffers that no longer exist.
  Outcome pair(const std::string& host, const std::optional<std::string>& fingerprint = std::nullopt,
               output::OutputFlags flags = {}, std::vector<std::string> scopes = {"read", "record", "write"}) {
    std::ostringstream out, err;
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    // The injected sleep returns at once and only counts, so minutes of waiting cost no time; it
    // also checks that each pause is 2 seconds.
    const int code = commands::pair::run(flags, host, "corvane-zyle-cli", scopes, fingerprint, 10,
                                         [this](std::chrono::seconds s) {
                                           EXPECT_EQ(s, std::chrono::seconds(2));
                                           ++sleeps_;
                                         });
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    return {code, out.str(), err.str()};
  }

  // The handler of a gateway: the request answer, then `polls` in order (the last one repeated).
  GatewayStub::Handler gateway(json request_answer, std::vector<json> polls) {
    // The scripted answers are copied into the handler, but the poll counter belongs to the
    // fixture. It runs on across stubs, so a test that pairs twice sets poll_index_ back to 0.
    return [this, request_answer, polls](const StubRequest& r) {
      if (r.method == "POST") return StubReply::json(200, request_answer.dump());
      std::lock_guard lock(mutex_);
      // The index stops at the last entry, so a script of one "pending" goes on for as long as the
      // program polls.
      const auto& answer = polls[std::min(poll_index_++, polls.size() - 1)];
      return StubReply::json(200, answer.dump());
    };
  }

  std::mutex mutex_;
  std::size_t poll_index_ = 0;
  int sleeps_ = 0;
};

TEST_F(Pairing, PrePinnedHttpsPairingPrintsTheTokenOnceAndPinsTheReportedFingerprint) {
  const auto certificate = make_certificate();
  // A fingerprint other than that of the certificate in use: the given one secures this
  // connection, and the reported one is what must be pinned in the end.
  const auto reported = make_certificate().fingerprint;
  // Three polls: no token, a blank token, then "T" while the status still reads pending. A token
  // that is not blank ends the wait, whatever the status says.
  TlsStub stub(certificate, gateway({{"pairing_id", "p1"}, {"status", "pending"}, {"fingerprint", upper(reported)}},
                                    {{{"status", "pending"}}, {{"status", "pending"}, {"token", "  "}},
                                     {{"status", "pending"}, {"token", "T"}}}));
  // The fingerprint is passed as the whole line openssl prints, so it has to be reduced to its hex
  // digits first.
  const auto done = pair(stub.base_url(), certificate.openssl_line);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "pairing_id: p1\nfingerprint: " + upper(reported) +
                          "\nwaiting for approval in the Corvane app...\n"
                          "paired. export this token to authenticate future commands against " +
                          stub.base_url() +
                          ":\n  export CORVANE_ZYLE_TOKEN=T\n"
                          "Turn this device on in Corvane (Settings > Integrations) before using the key.\n");
  EXPECT_EQ(done.err, "");
  // Pauses fall between polls and not before the first: three polls, two pauses. With the opening
  // POST that makes the four requests checked below.
  EXPECT_EQ(sleeps_, 2);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/v1/pair/request");
  EXPECT_EQ(requests[0].body, R"({"client_name":"corvane-zyle-cli","scopes":["read","record","write"]})");
  EXPECT_EQ(requests[3].target, "/v1/pair/p1");
  // There is no key yet, so no request may carry an authorization header.
  for (const auto& r : requests) EXPECT_FALSE(r.header("authorization"));
  // The reported fingerprint has replaced the one given at the start, in lower case and under the
  // same address.
  EXPECT_EQ(config::load_fingerprint_store(store())->servers, (std::map<std::string, std::string>{{stub.base_url(), reported}}));

  EXPECT_EQ(commands::pair::split_scopes(" read, ,write"), (std::vector<std::string>{"read", "write"}));
}

TEST_F(Pairing, PollAnswersDecideTheOutcome) {
  struct Case {
    std::vector<json> polls;
    int exit_code;
    std::string err;
    int sleeps;
  };
  const std::string collected =
      "error: pairing was approved, but its one-time key was already collected by another request. If you did not run "
      "pair twice, revoke this device in Settings > Integrations and pair again\n";
  const std::string claim_warning =
      "warning: the server sent pairing status \"pending_claim\", which this CLI does not recognise (it may be older "
      "than the Corvane app); still waiting for approval\n";
  // An unknown status is warned about once, not per poll, and waiting goes on. Approved or active
  // without a usable token means that someone else took it. Endless pending ends with its own exit
  // code 2.
  const std::vector<Case> cases = {
      {{{{"status", "pending_claim"}}, {{"status", "pending_claim"}}, {{"token", "T"}}}, 0, claim_warning, 2},
      {{{{"status", "denied"}}}, 1, "error: pairing request was denied\n", 0},
      {{{{"status", "expired"}}}, 1, "error: pairing request expired\n", 0},
      {{{{"status", "approved"}}}, 1, collected, 0},
      {{{{"status", "active"}, {"token", " "}}}, 1, collected, 0},
      {{{{"status", "pending"}}}, 2, "error: timed out waiting for pairing approval\n", 153},
  };
  for (const auto& c : cases) {
    // Both counters belong to the fixture and would otherwise carry over from the case before.
    poll_index_ = 0;
    sleeps_ = 0;
    GatewayStub stub(gateway({{"pairing_id", "p9"}}, c.polls));
    const auto done = pair(stub.base_url());
    EXPECT_EQ(done.exit_code, c.exit_code) << c.polls[0].dump();
    EXPECT_EQ(done.err, c.err);
    EXPECT_EQ(sleeps_, c.sleeps);
    if (c.exit_code == 2) {
      // One POST and 153 polls. Here a pause follows the last poll too, so pauses and polls are
      // equal in number: 153 of 2 seconds, 306 seconds in all.
      EXPECT_EQ(stub.requests().size(), 154u);
    }
    // Plain HTTP: no fingerprint reported, nothing pinned.
    EXPECT_NE(done.out.find("fingerprint: none (server has no LAN TLS cert configured - HTTPS pinning unavailable)\n"),
              std::string::npos);
  }
  // None of the cases reported a fingerprint, so not even an empty store was created.
  EXPECT_FALSE(fs::exists(store()));

  EXPECT_EQ(commands::pair::unknown_status_warning(std::nullopt),
            "warning: the server sent pairing status <missing>, which this CLI does not recognise (it may be older "
            "than the Corvane app); still waiting for approval");
  // The three control characters go before the text is cut to 64 characters; were they counted,
  // only 61 x would be left. The final quote falls beyond the cut.
  const std::string noisy = "\x01\x1b\x7f" + std::string(100, 'x') + "\"";
  EXPECT_NE(commands::pair::unknown_status_warning(noisy).find("status \"" + std::string(64, 'x') + "\", which"),
            std::string::npos);
  // A raw string, so the backslashes are really there: quotes and backslashes from the server are
  // escaped to keep the quoted status readable as one piece.
  EXPECT_NE(commands::pair::unknown_status_warning("a\"b\\c").find(R"(status "a\"b\\c", which)"), std::string::npos);
}

TEST_F(Pairing, ModesAndRefusalsBeforeAnyRequest) {
  GatewayStub stub(gateway({{"pairing_id", "p1"}, {"fingerprint", std::string(64, 'a')}}, {{{"token", "T"}}}));
  const auto quiet = pair(stub.base_url(), std::nullopt, {.quiet = true});
  // Quiet leaves the token alone on its line, ready for a script to capture.
  EXPECT_EQ(quiet.out, "T\n");
  poll_index_ = 0;
  const auto as_json = pair(stub.base_url(), std::nullopt, {.json = true});
  // In JSON mode the progress lines stay plain text, and the result is the JSON object on the last
  // line.
  EXPECT_EQ(as_json.out, "pairing_id: p1\nfingerprint: " + std::string(64, 'a') +
                             "\nwaiting for approval in the Corvane app...\n{\"status\":\"approved\",\"token\":\"T\"}\n");

  // A store that cannot take the re-pin after approval: the key still counts.
  write("broken");
  poll_index_ = 0;
  const auto unsaved = pair(stub.base_url());
  // Pinning comes after the approval here, so its failure is only a warning: the token was already
  // handed out and cannot be collected again.
  EXPECT_EQ(unsaved.exit_code, 0);
  EXPECT_TRUE(unsaved.err.starts_with("warning: the key above is valid, but re-saving the server's certificate "
                                      "fingerprint failed: paired-fingerprints store is corrupt"))
      << unsaved.err;
  const auto before = stub.requests().size();
  // With a fingerprint given, the pin has to be saved before the first request, so the same broken
  // store is now an error.
  const auto corrupt = pair(stub.base_url(), std::string(64, 'b'));
  EXPECT_EQ(corrupt.exit_code, 1);
  EXPECT_TRUE(corrupt.err.starts_with("error: failed to pre-pin fingerprint: paired-fingerprints store is corrupt"));
  EXPECT_EQ(read(), "broken");

  const std::string refusal =
      "error: --fingerprint must be the certificate's SHA-256: 64 hex characters, as shown in Corvane's Pair a device "
      "sheet\n";
  EXPECT_EQ(pair(stub.base_url(), std::string(63, 'a')).err, refusal);
  // The length is right this time, but "g" is not a hex digit.
  EXPECT_EQ(pair(stub.base_url(), std::string(63, 'a') + "g").err, refusal);
  EXPECT_EQ(pair(stub.base_url(), std::string(63, 'a') + "g").exit_code, 1);
  // Covers the failed pre-pin and the three malformed fingerprints: none of them reached the
  // gateway.
  EXPECT_EQ(stub.requests().size(), before);
  // The label up to the equals sign, the colons, the blanks and a no-break space, as copied text
  // may contain, are all dropped, and the rest is put in lower case.
  EXPECT_EQ(commands::pair::normalize_fingerprint("SHA256 Fingerprint=AB:cd\u00a0:EF \t"), "abcdef");
}

}  // namespace
}  // namespace corvane::cli::testing
