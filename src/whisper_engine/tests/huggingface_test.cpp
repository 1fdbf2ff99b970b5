/*
 * Exercises the route of a custom model: the user's text becomes a repository or a file link, the
 * hub's file tree becomes a list of choices, and downloaded files are listed, checked and removed
 * in a local folder. The parsing tests compare complete error texts and compact JSON, so wording
 * and key order are part of what they fix. The folder tests share a fixture with a fresh temporary
 * directory and work on real files, including modes and symbolic links.
 */
#include "whisper_engine/huggingface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "util/testing/temp_dir.h"

namespace corvane::whisper_engine::huggingface {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;

// Gives success a text of its own, so an input that is accepted by mistake shows up as a readable
// mismatch instead of an access to a missing error.
std::string error_of(const HfResult<HfInput>& r) { return r ? std::string("<ok>") : r.error().display(); }

TEST(HubInput, RepositoryIdsAndTheirRefusals) {
  // Surrounding blanks are trimmed, and letters outside ASCII are allowed in the names.
  EXPECT_EQ(*parse_input(" org/repo "), HfInput(Repo{"org/repo"}));
  EXPECT_EQ(*parse_input("Ünïcode-Org/ggml_whisper.v2"), HfInput(Repo{"Ünïcode-Org/ggml_whisper.v2"}));
  const std::string hint = "Invalid URL: Enter a repo (e.g., org/repo) or a full Hugging Face URL";
  // All of these get the same hint: too many or too few parts, inner blanks, dot segments and
  // stray punctuation. The link with the upper-case scheme is among them, so it is not taken as a
  // link at all.
  for (const char* text : {"org/repo/x", "org", "/repo", "org/", "org/re po", "../x", "org/..", "./repo",
                           "HTTPS://huggingface.co/o/r/blob/main/m.bin", "org/re;po", ""}) {
    EXPECT_EQ(error_of(parse_input(text)), hint) << text;
  }
}

TEST(HubInput, FileLinksOnTheHub) {
  struct Case {
    const char* text;
    const char* download;
    const char* filename;
    const char* repo;
  };
  // Only the marker after the repository changes from blob to resolve; a later folder named blob
  // stays. A query is kept in the download link but not in the file name, and a trailing slash
  // does not hide the name.
  const Case accepted[] = {
      {"https://huggingface.co/org/repo/blob/main/ggml-small.bin",
       "https://huggingface.co/org/repo/resolve/main/ggml-small.bin", "ggml-small.bin", "org/repo"},
      {"https://huggingface.co/org/repo/resolve/v1.0/m.bin?download=true",
       "https://huggingface.co/org/repo/resolve/v1.0/m.bin?download=true", "m.bin", "org/repo"},
      {"https://www.huggingface.co/o/r/blob/main/sub/blob/deep.ggml/",
       "https://www.huggingface.co/o/r/resolve/main/sub/blob/deep.ggml/", "deep.ggml", "o/r"},
      // The backslash ends the host for a special scheme: the link points at the hub, and so does the download.
      {"https://huggingface.co\\@127.0.0.1/r/blob/main/m.bin",
       "https://huggingface.co/@127.0.0.1/r/resolve/main/m.bin", "m.bin", "@127.0.0.1/r"},
  };
  for (const auto& c : accepted) {
    auto parsed = parse_input(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().display();
    const auto& url = std::get<DirectUrl>(*parsed).url;
    EXPECT_EQ(url.download_url, c.download) << c.text;
    EXPECT_EQ(url.filename, c.filename) << c.text;
    EXPECT_EQ(url.repo_id, c.repo) << c.text;
    // The original text is kept exactly as entered, even where the download link was normalised.
    EXPECT_EQ(url.original_url, c.text);
  }
  EXPECT_EQ(util::to_compact(to_json(*parse_input("https://huggingface.co/o/r/blob/main/ggml-tiny.en.bin"))),
            R"({"type":"DirectUrl","originalUrl":"https://huggingface.co/o/r/blob/main/ggml-tiny.en.bin",)"
            R"("downloadUrl":"https://huggingface.co/o/r/resolve/main/ggml-tiny.en.bin","filename":"ggml-tiny.en.bin",)"
            R"("repoId":"o/r","displayName":"Tiny.en"})");

  const std::string host_refusal = "Invalid URL: Only Hugging Face URLs are supported (huggingface.co)";
  // Each entry breaks one rule of an otherwise plausible link: format, path shape, or origin. A
  // name without a dot is reported whole as its extension, hence "Got .model". The origin cases
  // cover another host, a host that merely begins with the hub's name, plain http, a foreign port
  // and user information before the host.
  const std::pair<const char*, std::string> refused[] = {
      {"https://huggingface.co/o/r/blob/main/m.gguf",
       "Invalid URL: File must be a GGML Whisper model (.bin or .ggml). GGUF format is not supported by whisper.cpp. "
       "Got .gguf"},
      {"https://huggingface.co/o/r/blob/main/model",
       "Invalid URL: File must be a GGML Whisper model (.bin or .ggml). GGUF format is not supported by whisper.cpp. "
       "Got .model"},
      {"https://huggingface.co/o/r/blob/m.bin", "Invalid URL: URL must include org/repo/resolve|blob/revision/filename"},
      {"https://huggingface.co/o/r/tree/main/m.bin", "Invalid URL: URL path must contain /resolve/ or /blob/"},
      {"https://example.com/o/r/blob/main/m.bin", host_refusal},
      {"https://huggingface.co.evil.test/o/r/blob/main/m.bin", host_refusal},
      {"http://huggingface.co/o/r/blob/main/m.bin", host_refusal},
      {"https://huggingface.co:8443/o/r/blob/main/m.bin", host_refusal},
      {"https://user@127.0.0.1/o/r/blob/main/m.bin", host_refusal},
      {"https://exa mple.com/x", "Invalid URL: Invalid URL format: not an absolute URL"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(error_of(parse_input(text)), error) << text;
  // This parses as an absolute URL but has an empty host, so it gets a message of its own instead
  // of the one about supported hosts.
  EXPECT_EQ(HuggingFaceUrl::parse("file:///o/r/blob/main/m.bin").error().display(), "Invalid URL: Missing host");

  // A loopback hub in tests may be plain http, on its own port.
  const HubOrigin local{"http", "127.0.0.1", 18080};
  auto on_local = HuggingFaceUrl::parse("http://127.0.0.1:18080/o/r/blob/main/m.bin", local);
  ASSERT_TRUE(on_local) << on_local.error().display();
  EXPECT_EQ(on_local->download_url, "http://127.0.0.1:18080/o/r/resolve/main/m.bin");
  // The port belongs to the origin: the same host one port higher is refused.
  EXPECT_FALSE(HuggingFaceUrl::parse("http://127.0.0.1:18081/o/r/blob/main/m.bin", local));
}

TEST(HubInput, JsonFormReadsBack) {
  // One input for each variant, so both forms must survive the way to JSON and back unchanged.
  for (const char* text : {"org/repo", "https://huggingface.co/o/r/blob/main/ggml-base.bin"}) {
    auto input = parse_input(text);
    ASSERT_TRUE(input);
    auto back = hf_input_from_json(to_json(*input));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *input);
  }
  EXPECT_EQ(util::to_compact(to_json(*parse_input("org/repo"))), R"({"type":"Repo","repoId":"org/repo"})");
  // An unknown type and a missing field give different errors, so the caller can tell which part
  // of the object is wrong.
  EXPECT_EQ(hf_input_from_json(OrderedJson{{"type", "Nope"}}).error(),
            "unknown variant `Nope`, expected `DirectUrl` or `Repo`");
  EXPECT_EQ(hf_input_from_json(OrderedJson{{"type", "Repo"}}).error(), "missing field `repoId`");
}

TEST(HubNames, DisplayNamesAndErrorTexts) {
  // One leading ggml- or whisper- is dropped, not both, so ggml-whisper-x keeps "Whisper". Runs of
  // hyphens and underscores become one space, while dots stay. Upper-casing the first letter can
  // lengthen the name: ß becomes SS, and the later ß is left alone.
  const std::pair<const char*, const char*> names[] = {
      {"ggml-medium-q5_0.bin", "Medium Q5 0"}, {"whisper-small.en.bin", "Small.en"}, {"MODEL.bin", "Model"},
      {"ggml-whisper-x.bin", "Whisper X"},     {"noext", "Noext"},                    {"__a--b__.ggml", "A B"},
      {"ßtraße.bin", "SStraße"},
  };
  for (const auto& [file, display] : names) EXPECT_EQ(derive_display_name(file), display) << file;

  using K = HfDownloadError::Kind;
  // Kinds whose text has no place for a detail are built with an empty one.
  const std::pair<HfDownloadError, const char*> errors[] = {
      {{K::AuthRequired, ""}, "Authentication required"},
      {{K::NotFound, ""}, "Model not found"},
      {{K::Network, "reset"}, "Network error: reset"},
      {{K::InvalidModel, ""}, "Downloaded file is not a valid GGML model"},
      {{K::UnsupportedFormat, "F32"}, "Unsupported model format: F32"},
      {{K::AlreadyExists, "m.bin"}, "Model 'm.bin' already exists"},
      {{K::Cancelled, ""}, "Download cancelled"},
      {{K::Io, "disk"}, "I/O error: disk"},
  };
  for (const auto& [error, text] : errors) EXPECT_EQ(error.display(), text);
}

class CustomFolderTest : public ::testing::Test {
 protected:
  util::testing::TempDir tmp_{"cz-custom"};
  // Initialised from tmp_, so it has to be declared after it. This names the folder without
  // creating it; the tests call ensure_custom_dir first where they need it.
  fs::path dir_ = custom_models_dir(tmp_.path() / "models");

  void put(const std::string& name, std::string_view bytes) const { util::testing::write_file(dir_ / name, bytes); }
};

TEST_F(CustomFolderTest, ListsModelFilesWithTheirSidecars) {
  EXPECT_TRUE(scan_custom_models(dir_).empty()) << "no folder yet";
  ASSERT_TRUE(ensure_custom_dir(dir_));
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // 4 bytes of magic, 40 zero bytes and a 4-byte number make 48 bytes, the size expected in the
  // JSON below. The number at offset 44 is 8 in little-endian order, which read_ggml_ftype must
  // return. The explicit lengths are needed because the literals contain zero bytes.
  std::string header("ggml", 4);
  header += std::string(40, '\0') + std::string("\x08\0\0\0", 4);
  put("a.bin", header);
  put("B.bin", "lmgg");  // too short to be valid
  put("notes.txt", "x");
  put("c.ggml", "ggmf1234");
  put("c.ggml.meta", " \n\t ");
  // A directory and a dangling link both carry a model's extension, yet neither may appear in the
  // list.
  fs::create_directories(dir_ / "x.bin");
  fs::create_symlink(dir_ / "gone.bin", dir_ / "broken.bin");
  ASSERT_TRUE(write_meta_sidecar(dir_ / "a.bin", "https://huggingface.co/o/r/blob/main/a.bin"));
  ASSERT_EQ(::stat((dir_ / "a.bin.meta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto models = scan_custom_models(dir_);
  ASSERT_EQ(models.size(), 3u);
  // Names sort by byte value, so the capital B comes before the small a. The file is listed
  // although its header is invalid; is_valid carries that fact.
  EXPECT_EQ(models[0].filename, "B.bin");
  EXPECT_EQ(models[1].filename, "a.bin");
  EXPECT_EQ(models[2].filename, "c.ggml");
  EXPECT_EQ(util::to_compact(to_json(models[1])),
            R"({"id":"custom:a.bin","displayName":"A","filename":"a.bin","fileSizeBytes":48,)"
            R"("sourceUrl":"https://huggingface.co/o/r/blob/main/a.bin","isValid":true})");
  EXPECT_FALSE(models[0].is_valid);
  EXPECT_EQ(models[0].source_url, std::nullopt);
  EXPECT_EQ(models[2].source_url, std::nullopt) << "a blank sidecar is no source";
  EXPECT_TRUE(models[2].is_valid);

  EXPECT_EQ(read_ggml_ftype(dir_ / "a.bin"), 8u);
  EXPECT_EQ(read_ggml_ftype(dir_ / "c.ggml"), std::nullopt) << "too short for the weight type";
  EXPECT_EQ(read_ggml_ftype(dir_ / "notes.txt"), std::nullopt);
  EXPECT_EQ(read_ggml_ftype(dir_ / "missing.bin"), std::nullopt);

  EXPECT_TRUE(custom_model_exists(dir_, "a.bin"));
  EXPECT_FALSE(custom_model_exists(dir_, "broken.bin"));
  // A name with path parts counts as absent, so callers must pass a bare file name.
  EXPECT_FALSE(custom_model_exists(dir_, "../models/custom/a.bin"));
}

TEST_F(CustomFolderTest, HeaderMagicsNeedEightBytes) {
  ASSERT_TRUE(ensure_custom_dir(dir_));
  // Seven bytes fail even with a known magic, eight pass, and the comparison is case-sensitive.
  // The same file is overwritten in each round, so the result must follow its present content.
  const std::pair<std::string, bool> cases[] = {{"lmgg123", false}, {"ggml1234", true}, {"lmgg1234", true},
                                                {"fmgg1234", true}, {"GGML1234", false}, {"", false}};
  for (const auto& [bytes, valid] : cases) {
    put("m.bin", bytes);
    EXPECT_EQ(validate_ggml_header(dir_ / "m.bin"), valid) << bytes;
  }
}

TEST_F(CustomFolderTest, RemovalRefusesUnsafeNames) {
  ASSERT_TRUE(ensure_custom_dir(dir_));
  put("m.bin", "ggml1234");
  put("m.bin.meta", "u");
  // Lies one level above the model folder, where "../outside.bin" would lead if the name were
  // simply appended. It must still exist after the refusals.
  util::testing::write_file(dir_.parent_path() / "outside.bin", "keep");
  // The backslash is refused too, although Linux allows it in file names.
  for (const char* name : {"..", "a/b.bin", "", "..\\outside.bin", "../outside.bin"}) {
    auto removed = remove_custom_model(dir_, name);
    ASSERT_FALSE(removed) << name;
    EXPECT_EQ(removed.error().display(),
              "Invalid URL: Invalid filename: must not contain path separators or '..'");
  }
  EXPECT_TRUE(fs::exists(dir_.parent_path() / "outside.bin"));
  ASSERT_TRUE(remove_custom_model(dir_, "m.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "m.bin"));
  // The sidecar goes with its model; otherwise a later file of the same name would inherit the old
  // source.
  EXPECT_FALSE(fs::exists(dir_ / "m.bin.meta"));
  EXPECT_TRUE(remove_custom_model(dir_, "never-there.bin")) << "a missing file is not an error";

  // A regular file in the place of the parent makes creating the folder fail whatever the user's
  // rights are. Just the start of the message is compared, because the rest comes from the system.
  util::testing::write_file(tmp_.path() / "blocker", "file");
  auto blocked = ensure_custom_dir(tmp_.path() / "blocker" / "custom");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().display().starts_with("I/O error: Failed to create custom models directory: "))
      << blocked.error().display();
}

TEST(HubTree, ModelFilesSortedBySize) {
  // Four entries are usable. An LFS size replaces the plain one, so ggml-big.bin counts 77 and not
  // 12, while negative and fractional sizes count as 0. The directory, the other extensions, the
  // numeric path and the bare string are skipped without failing the whole list.
  auto parsed = util::parse_strict(R"([
    {"type":"file","path":"ggml-big.bin","size":12,"lfs":{"size":77}},
    {"type":"file","path":"sub/ggml-small.en.bin","size":20},
    {"type":"file","path":"neg.bin","size":-5},
    {"type":"file","path":"frac.ggml","size":3.5},
    {"type":"directory","path":"models.bin"},
    {"type":"file","path":"README.md","size":1},
    {"type":"file","path":"m.gguf","size":1},
    {"type":"file","path":7},
    "junk"
  ])");
  ASSERT_TRUE(parsed) << parsed.error();
  const std::vector<OrderedJson> entries(parsed->begin(), parsed->end());
  const auto files = parse_repo_tree_response("org/repo", entries);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].filename, "neg.bin");
  EXPECT_EQ(files[0].size_bytes, 0u);
  EXPECT_EQ(files[1].filename, "frac.ggml") << "equal sizes keep the hub's order";
  EXPECT_EQ(files[2].filename, "ggml-small.en.bin");
  // The link keeps the subfolder, while the file name is just the last part of the path.
  EXPECT_EQ(files[2].download_url, "https://huggingface.co/org/repo/resolve/main/sub/ggml-small.en.bin");
  EXPECT_EQ(files[3].size_bytes, 77u);
  EXPECT_EQ(util::to_compact(to_json(files[2])),
            R"({"filename":"ggml-small.en.bin","sizeBytes":20,"displayName":"Small.en",)"
            R"("downloadUrl":"https://huggingface.co/org/repo/resolve/main/sub/ggml-small.en.bin","repoId":"org/repo"})");
}

}  // namespace
}  // namespace corvane::whisper_engine::huggingface
