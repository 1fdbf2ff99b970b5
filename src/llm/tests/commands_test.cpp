/*
 * Invokes the commands for hosted model lists and for the Ollama server through a headless shell,
 * checking exact JSON answers, error texts, page events and schemas. HTTP stubs play the servers,
 * reached through the replaced provider hosts or the endpoint argument of a call. Catalogue caches
 * outlive a single shell and are therefore cleared around each test, while the metadata cache
 * belongs to the fixture. The last test covers the context-length hook given to the summary code,
 * which keeps a cache apart from the one the commands use.
 */
#include "llm/commands.h"

#include <gtest/gtest.h>

#include "llm/anthropic.h"
#include "llm/groq.h"
#include "llm/openai.h"
#include "llm/openrouter.h"
#include "llm/tests/ollama_support.h"
#include "shell/headless/headless_shell.h"
#include "summary/local_models.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::llm {
namespace {

using namespace std::chrono_literals;
using util::OrderedJson;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

class LlmCommandsTest : public testing::OllamaTest {
 protected:
  // The base set-up comes first and its tear-down last, so the shell lives wholly inside the base
  // fixture's environment.
  void SetUp() override {
    OllamaTest::SetUp();
    auto table = std::make_shared<shell::CommandTable>();
    LlmCommandDeps deps;
    // A coroutine that finishes at once, so waits between list attempts cost no time.
    deps.list.sleep = [](std::chrono::milliseconds) -> shell::Task<void> { co_return; };
    // The command-line route always fails, so a successful Ollama list in these tests can only
    // have come over HTTP.
    deps.list.run_cli = []() -> util::Result<std::vector<ollama::OllamaModel>> {
      return util::fail(std::string("no program"));
    };
    // Passed as a pointer: the commands use the fixture's own cache, which has to outlive the
    // shell.
    deps.metadata_cache = &cache_;
    for (auto& entry : llm_commands(std::move(deps))) ASSERT_TRUE(table->add(std::move(entry)));
    // Counts all the entries llm_commands gives, the built-in model ones included; adding or
    // removing a command changes this number.
    EXPECT_EQ(table->size(), 16u);
    shell::ShellHooks hooks;
    hooks.app_data_dir = [dir = tmp_.path()] { return util::Result<std::filesystem::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    clear_catalogues();
  }
  void TearDown() override {
    // Goes first, while the cache_ its commands point to and the base fixture's set-up still
    // exist.
    shell_.reset();
    clear_catalogues();
    OllamaTest::TearDown();
  }

  // The hosted catalogues are cached per key; each test starts and leaves them empty.
  static void clear_catalogues() {
    openai::clear_cache();
    anthropic::clear_cache();
    groq::clear_cache();
    openrouter::clear_cache();
  }

  util::testing::TempDir tmp_{"cz-llm-commands"};
  // Declared before shell_ and so destroyed after it. Each test gets a new fixture and with it an
  // empty cache.
  ollama::ModelMetadataCache cache_{ollama::METADATA_TTL};
  std::unique_ptr<shell::HeadlessShell> shell_;
};

TEST_F(LlmCommandsTest, ListsAnswerRecordArraysOrTheirTexts) {
  HttpStub stub([](const StubRequest& request) {
    // One body serves three providers: it holds a GPT, a Llama and a Claude id, so each list has
    // an entry to keep whichever ids its provider filters out.
    if (!request.target.starts_with("/api/")) {  // the three keyed catalogues
      return StubReply{200, R"({"data":[{"id":"gpt-4o","object":"model","owned_by":"x"},
                                        {"id":"llama-3.3-70b-versatile","object":"model","owned_by":"Meta"},
                                        {"id":"claude-sonnet-4","object":"model","owned_by":"y","display_name":"C"}]})"};
    }
    // OpenRouter and Ollama both ask under /api/, so this body carries both shapes: the first
    // reads "data", the second "models".
    return StubReply{200, R"({"data":[{"id":"a/b","name":"AB","context_length":100}],
                              "models":[{"name":"n","model":"n","modified_at":"t","size":2048}]})"};
  });
  auto hosts = net::provider_hosts();
  hosts.openrouter = hosts.openai = hosts.anthropic = hosts.groq = stub.base_url();
  // Must precede the invokes below, which take no endpoint for the hosted providers.
  ASSERT_TRUE(net::set_provider_hosts(hosts));

  auto models = shell_->invoke("get_openrouter_models", OrderedJson{{"apiKey", nullptr}});
  ASSERT_TRUE(models) << models.error();
  // The entry has no pricing, which gives null prices rather than missing keys.
  EXPECT_EQ(models->dump(), R"([{"id":"a/b","name":"AB","context_length":100,"prompt_price":null,"completion_price":null}])");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_openrouter_models", *models);
  // Groq needs a key and fails with a text, while OpenRouter answered above with a null one.
  EXPECT_EQ(shell_->invoke("get_groq_models").error(), OrderedJson("No Groq API key provided"));
  for (const char* name : {"get_openai_models", "get_anthropic_models", "get_groq_models"}) {
    auto listed = shell_->invoke(name, OrderedJson{{"apiKey", "k"}});
    ASSERT_TRUE(listed) << name << " " << listed.error();
    EXPECT_FALSE(listed->empty()) << name;
    EXPECT_ANSWER_MATCHES_SCHEMA(name, *listed);
  }

  auto ollama_models = shell_->invoke("get_ollama_models", OrderedJson{{"endpoint", stub.base_url()}});
  ASSERT_TRUE(ollama_models) << ollama_models.error();
  // The size is turned into text in steps of 1024: 2048 bytes become "2.0 KB".
  EXPECT_EQ(ollama_models->dump(), R"([{"name":"n","id":"n","size":"2.0 KB","modified":"t"}])");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_ollama_models", *ollama_models);
  EXPECT_EQ(shell_->invoke("get_ollama_models", OrderedJson{{"endpoint", "ftp://x"}}).error(),
            OrderedJson("Invalid endpoint: URL must start with http:// or https://. Please check the URL format."));
}

TEST_F(LlmCommandsTest, PullAndDeleteAnswerNullAndTheEventsReachThePage) {
  StubReply reply{200, ""};
  // One streamed progress line, 1 of 2 done, which becomes progress 50. No closing success line
  // follows; the end of the stream is enough for the complete event.
  reply.pieces = std::vector<std::string>{R"({"completed":1,"total":2})" "\n"};
  HttpStub stub([&](const StubRequest&) { return reply; });
  auto pulled = shell_->invoke("pull_ollama_model", OrderedJson{{"modelName", "m"}, {"endpoint", stub.base_url()}});
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_TRUE(pulled->is_null());
  // Fatal on a mismatch, because the lines below index both events.
  ASSERT_EQ(shell_->events().size(), 2u);
  EXPECT_EQ(shell_->events()[0].event, "ollama-model-download-progress");
  EXPECT_EQ(shell_->events()[0].payload.dump(), R"({"modelName":"m","progress":50})");
  EXPECT_EQ(shell_->events()[1].event, "ollama-model-download-complete");
  EXPECT_EVENTS_MATCH_SCHEMAS(shell_->events());

  // The stub sends the same 200 reply here; delete succeeds although the body is a progress line.
  auto deleted = shell_->invoke("delete_ollama_model", OrderedJson{{"modelName", "m"}, {"endpoint", stub.base_url()}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
  // The default server (here a closed port) when no endpoint is given.
  EXPECT_EQ(shell_->invoke("delete_ollama_model", OrderedJson{{"modelName", "m"}}).error(),
            OrderedJson("Cannot connect to " + closed_ + ". Please check if the Ollama server is running."));
}

TEST_F(LlmCommandsTest, ContextCommandNeverFails) {
  // No endpoint is given, so the default server is asked; it cannot be reached, and the command
  // answers 4000 instead of an error.
  auto without_server = shell_->invoke("get_ollama_model_context", OrderedJson{{"modelName", "llama3"}});
  ASSERT_TRUE(without_server) << without_server.error();
  EXPECT_EQ(*without_server, OrderedJson(4000));

  HttpStub stub([](const StubRequest&) { return StubReply{200, R"({"model_info":{"context_length":65536}})"}; });
  auto found = shell_->invoke("get_ollama_model_context", OrderedJson{{"modelName", "llama3"}, {"endpoint", stub.base_url()}});
  ASSERT_TRUE(found) << found.error();
  // The same model name now gives the server's figure, so the earlier fallback of 4000 does not
  // stick to the name.
  EXPECT_EQ(*found, OrderedJson(65536));
  for (const auto& answer : {*without_server, *found}) EXPECT_ANSWER_MATCHES_SCHEMA("get_ollama_model_context", answer);
}

TEST_F(LlmCommandsTest, SummaryHookUsesItsOwnCache) {
  // The hooks are global to the process; this copy is put back at the end so that later tests find
  // the earlier ones.
  const auto saved = summary::local_model_hooks();
  install_summary_context_hook();
  HttpStub stub([](const StubRequest&) { return StubReply{404, "", "text/plain"}; });
  auto hook = summary::local_model_hooks().ollama_context_length;
  ASSERT_TRUE(hook);
  // The server answers 404, so 16384 does not come from its reply. The second call gives the same
  // value with no new request: a result reached without the server's data is cached as well.
  EXPECT_EQ(hook("phi3:mini", stub.base_url()), 16384u);
  EXPECT_EQ(hook("phi3:mini", stub.base_url()), 16384u);
  EXPECT_EQ(stub.request_count(), 1u);
  // The command's cache is another one: it asks again.
  auto answered = shell_->invoke("get_ollama_model_context", OrderedJson{{"modelName", "phi3:mini"}, {"endpoint", stub.base_url()}});
  EXPECT_EQ(*answered, OrderedJson(16384));
  // One request from the hook's first call and one from the command; a shared cache would have
  // left the count at 1.
  EXPECT_EQ(stub.request_count(), 2u);
  summary::install_local_model_hooks(saved);
}

}  // namespace
}  // namespace corvane::llm
