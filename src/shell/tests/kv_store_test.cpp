/*
 * Drives FileKvStores and the stores it opens against real files in a temporary folder of each
 * test's own. Tests reach the disk by two routes, through the store and directly through the
 * fixture's read and write, so what one side writes is checked from the other. Calling stores()
 * again gives a new opener, which stands for a new process, while keeping one opener in a variable
 * shows how open stores are shared. Failures come from real file system states, such as a file in
 * the folder's place, a fifo or a link to a device.
 */
#include "shell/kv_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;

struct KvStoreTest : ::testing::Test {
  fs::path root;
  fs::path app_data;
  void SetUp() override {
    // The process id keeps parallel runs apart, and the test's name keeps the tests of one run
    // apart.
    root = fs::temp_directory_path() / ("kv_store_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left behind by a killed run is cleared first.
    fs::remove_all(root);
    fs::create_directories(root);
    app_data = root / "config" / "com.corvane.zyle";  // not created: the first save creates it
  }
  void TearDown() override { fs::remove_all(root); }
  FileKvStores stores() {
    // The callback captures the fixture and reads app_data when it is called, so the opener must
    // not be used after the fixture is gone.
    return FileKvStores([this] { return Result<fs::path>(app_data); });
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(app_data);
    std::ofstream(app_data / name) << text;
  }
};

TEST_F(KvStoreTest, SetWritesThePrettyFileAndAFreshOpenReadsItBack) {
  auto s = stores();
  auto store = s.open("recording_preferences.json");
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE(fs::exists(app_data));  // opening creates nothing

  OrderedJson record;
  record["save_folder"] = "/r";
  record["auto_save"] = true;
  (*store)->set("preferences", record);
  (*store)->set("system_audio_backend_migration_v1", true);

  const auto file = app_data / "recording_preferences.json";
  // Comparing the whole text pins the layout as well: keys stay in the order they were set, with
  // save_folder before auto_save, and no line break follows the last brace.
  EXPECT_EQ(read(file),
            "{\n  \"preferences\": {\n    \"save_folder\": \"/r\",\n    \"auto_save\": true\n  },\n"
            "  \"system_audio_backend_migration_v1\": true\n}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(app_data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same name gives the same open store; another opener (a new process) reads the file.
  EXPECT_EQ(s.open("recording_preferences.json")->get(), store->get());
  // The opener is a temporary and is gone after this line, so the store has to stay usable without
  // it.
  auto again = stores().open("recording_preferences.json");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("preferences"), record);
  EXPECT_EQ((*again)->keys(), (std::vector<std::string>{"preferences", "system_audio_backend_migration_v1"}));

  EXPECT_TRUE((*again)->remove("preferences"));
  EXPECT_FALSE((*again)->remove("preferences"));
  // No save is called after the removal: remove writes the file itself.
  EXPECT_EQ(read(file), "{\n  \"system_audio_backend_migration_v1\": true\n}");
  // The key was removed through the other opener's store, so this one reads the file again before
  // it is asked.
  ASSERT_TRUE((*store)->reload());
  EXPECT_FALSE((*store)->has("preferences"));
}

TEST_F(KvStoreTest, UnreadableFilesAreErrorsAndNotReplaced) {
  struct Case {
    const char* text;
    const char* message_start;
  } cases[] = {
      {"{\"a\": ", "Failed to parse store "},
      {"{\"a\": 1, \"a\": 2}", "Failed to parse store "},
      {"[1, 2]", "Store "},
  };
  // The rows are cut-off JSON, a duplicate key, and valid JSON that is not an object. Each has to
  // leave the file's text as it was.
  for (const auto& c : cases) {
    write("transcription_config.json", c.text);
    auto store = stores().open("transcription_config.json");
    ASSERT_FALSE(store) << c.text;
    // rfind from position 0 can match only at the start, so 0 means the message begins with the
    // expected words.
    EXPECT_EQ(store.error().rfind(c.message_start, 0), 0u) << store.error();
    EXPECT_EQ(read(app_data / "transcription_config.json"), c.text);
  }
  // An empty file reads as an empty store.
  write("transcription_config.json", "");
  auto empty = stores().open("transcription_config.json");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE((*empty)->keys().empty());
}

TEST_F(KvStoreTest, NamesMustBeBareAndTheFolderMustResolve) {
  auto s = stores();
  // Both slashes are refused, though a backslash is an ordinary file name character on Linux.
  for (const char* bad : {"", ".", "..", "../x.json", "a/b.json", "a\\b.json"}) {
    EXPECT_FALSE(s.open(bad)) << bad;
  }
  FileKvStores unresolved([] { return Result<fs::path>(util::fail("no home")); });
  auto store = unresolved.open("x.json");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "no home");
}

TEST_F(KvStoreTest, SaveReportsAFailedWrite) {
  auto store = stores().open("a.json");
  ASSERT_TRUE(store);
  // A file where the folder should be: the folder cannot be created.
  fs::create_directories(app_data.parent_path());
  std::ofstream(app_data) << "not a folder";
  // A failed save changes nothing: neither a new key nor a replaced value stays in memory.
  (*store)->set("k", 1);  // the automatic save fails and is logged
  EXPECT_FALSE((*store)->get("k"));
  EXPECT_FALSE((*store)->put("k", 2));
  EXPECT_FALSE((*store)->has("k"));
  EXPECT_FALSE((*store)->save());

  fs::remove(app_data);
  // With the blocking file gone the folder can be created, so 3 is saved and becomes the value a
  // failed replacement must fall back to.
  ASSERT_TRUE((*store)->put("k", 3));
  auto failed = [&] {
    fs::remove_all(app_data);
    std::ofstream(app_data) << "not a folder";
    return (*store)->put("k", 4);
  }();
  EXPECT_FALSE(failed);
  EXPECT_EQ((*store)->get("k"), OrderedJson(3));
}

TEST_F(KvStoreTest, OnlyABoundedRegularFileIsRead) {
  fs::create_directories(app_data);
  // A plain blocking open of a fifo for reading waits for a writer, and there is none here, so the
  // test would hang if the file type were not checked without blocking.
  ASSERT_EQ(::mkfifo((app_data / "fifo.json").c_str(), 0600), 0);
  // The link leads to a device that never ends; reading it to the end would not return.
  fs::create_symlink("/dev/zero", app_data / "zero.json");
  {
    std::ofstream big(app_data / "big.json");
    // 16u << 20 is 16777216 spaces, and the braces make 16777218 bytes, two over the limit. The
    // text is valid JSON, so size is the one reason to refuse it.
    big << '{' << std::string(16u << 20, ' ') << '}';
  }
  auto s = stores();
  for (auto [name, fault] : {std::pair{"fifo.json", "not a regular file"}, std::pair{"zero.json", "not a regular file"},
                             std::pair{"big.json", "larger than 16777216 bytes"}}) {
    auto store = s.open(name);
    ASSERT_FALSE(store) << name;
    EXPECT_TRUE(store.error().ends_with(fault)) << store.error();
  }
}

TEST_F(KvStoreTest, AWholeRecordWriterKeepsAMalformedFileAsBak) {
  fs::create_directories(app_data);
  std::ofstream(app_data / "s.json") << "{broken";
  auto s = stores();
  EXPECT_FALSE(s.open("s.json"));
  // The same opener is used on purpose: the failed open before must not stand in the way of this
  // one.
  auto store = s.open_replacing_malformed("s.json");
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE((*store)->keys().empty());
  EXPECT_EQ(read(app_data / "s.json.bak"), "{broken");
  ASSERT_TRUE((*store)->put("k", 1));
  EXPECT_EQ(read(app_data / "s.json"), "{\n  \"k\": 1\n}");
}

}  // namespace
}  // namespace corvane::shell
