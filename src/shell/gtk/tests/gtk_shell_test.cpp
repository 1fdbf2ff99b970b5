/*
 * Tests the shell at two levels: functions that need no display (page paths, byte ranges,
 * navigation rules, the desktop opener, accelerators, window sizes) through tables of cases, and a
 * real shell with a real web view through a fixture. The fixture builds the shell around a small
 * command table; pages loaded in it call the `report` command, which files text under a key. A
 * test body runs inside the shell's event loop, pumps that loop until the awaited report or widget
 * shows up, and then compares. Tests that need other hooks, another page folder or the real opener
 * drop the shell and build it again.
 */
#include "shell/gtk/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <future>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "shell/dispatcher.h"
#include "shell/gtk/window_size.h"
#include "shell/gtk/gtk_menus.h"
#include "shell/gtk/page_source.h"
#include "shell/gtk/tests/gtk_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::shell::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Initialised with the file's other globals, so the environment is prepared before a fixture looks
// at DISPLAY or touches GTK.
const bool kTestEnvironment = testing::prepare_gtk_environment();

// A folder that lives as long as the object. Members of a fixture or helper that use the folder
// are declared after it, so that they are destroyed first.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a buffer of its own
    // that may be changed.
    std::string tmpl = (fs::temp_directory_path() / "gtk-shell-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the content is on its
  // way to the file before the caller goes on to serve or run it.
  std::ofstream(path, std::ios::binary) << text;
}

// ---------------------------------------------------------------------------------------------------------------
// Page files and origins
// ---------------------------------------------------------------------------------------------------------------

TEST(PageSource, ServesOnlyRegularFilesBeneathThePageFolder) {
  // The secret lies beside the page folder, one step up, so that both ".." and a symbolic link
  // have something real to reach. A refusal below then comes from the rule and not from a missing
  // file.
  TempDir dir;
  fs::path ui = dir.path / "ui";
  write_file(ui / "index.html", "<p>hi</p>");
  write_file(ui / "assets" / "app v2.js", "1");
  write_file(dir.path / "secret.txt", "no");
  fs::create_symlink(dir.path / "secret.txt", ui / "leak.txt");
  fs::create_directories(ui / "folder");

  struct Case {
    const char* request;
    const char* served;  // relative to ui, nullptr when refused
    const char* type;
  };
  // The refused paths fall into groups: climbing out (plain, percent-encoded, and after a valid
  // folder), a link that leads out, a folder, a missing file, an encoded NUL, and escapes that are
  // malformed or cut short. Only "/settings" itself stands for the index page, not paths below it.
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      // The tray's "Settings" loads this path: the interface's page answers it.
      {"/settings", "index.html", "text/html; charset=utf-8"},
      {"/settings/", "index.html", "text/html; charset=utf-8"},
      {"/settings/general", nullptr, nullptr},
      {"/assets/app%20v2.js", "assets/app v2.js", "text/javascript; charset=utf-8"},
      {"/../secret.txt", nullptr, nullptr},
      {"/%2e%2e/secret.txt", nullptr, nullptr},
      {"/assets/../../secret.txt", nullptr, nullptr},
      {"/leak.txt", nullptr, nullptr},
      {"/folder", nullptr, nullptr},
      {"/missing.html", nullptr, nullptr},
      {"/index.html%00.js", nullptr, nullptr},
      {"/bad%zz", nullptr, nullptr},
      {"/bad%2", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto file = resolve_page_file(ui, c.request);
    if (c.served == nullptr) {
      EXPECT_FALSE(file) << c.request;
      continue;
    }
    ASSERT_TRUE(file) << c.request << ": " << file.error();
    // The expected path is made canonical because the resolver follows links, and the temporary
    // folder may itself be reached through one.
    EXPECT_EQ(file->path, fs::canonical(ui / c.served)) << c.request;
    EXPECT_EQ(file->content_type, c.type) << c.request;
  }
}

TEST(PageSource, AssetPathsAndByteRanges) {
  EXPECT_EQ(asset_file_path("/home/a/x%20y.mp4"), util::Result<fs::path>("/home/a/x y.mp4"));
  EXPECT_FALSE(asset_file_path("relative.mp4"));
  EXPECT_FALSE(asset_file_path("/a%00b"));
  EXPECT_FALSE(asset_file_path("/a%zz"));

  using K = ByteRange::Kind;
  struct Case {
    const char* header;
    K kind;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  // Ranges over a ten-byte file, whose last byte is 9. "5-99" is clamped to 5..9; "-3" means the
  // last three bytes, 7..9; "-30" asks for more than there is and gives 0..9. "10-" starts just
  // past the end and "-0" asks for no bytes, so neither can be met. Reversed, multiple,
  // foreign-unit and unreadable ranges fall back to the whole file.
  const Case cases[] = {
      {"", K::Whole},           {"bytes=0-", K::Partial, 0, 9},    {"bytes=2-4", K::Partial, 2, 4},
      {"bytes=5-99", K::Partial, 5, 9}, {"bytes=-3", K::Partial, 7, 9}, {"bytes=-30", K::Partial, 0, 9},
      {"bytes=10-", K::Unsatisfiable}, {"bytes=-0", K::Unsatisfiable}, {"bytes=4-2", K::Whole},
      {"bytes=1-2,4-5", K::Whole},     {"items=0-1", K::Whole},        {"bytes=x-", K::Whole},
  };
  for (const auto& c : cases) {
    // A maximum of 0 means no limit: "bytes=0-" still reaches byte 9.
    auto r = parse_byte_range(c.header, 10, 0);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == K::Partial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
  // Four bytes counted from byte 1 are 1, 2, 3 and 4, so the open range ends at 4 instead of 9.
  auto capped = parse_byte_range("bytes=1-", 10, 4);
  EXPECT_EQ(capped.last, 4u);
  // The extension is compared without regard to case.
  EXPECT_EQ(asset_content_type("/a/audio.MP4"), "audio/mp4");
  EXPECT_EQ(asset_content_type("/a/notes.txt"), "text/plain; charset=utf-8");
}

TEST(PageSource, OriginsAndNavigationVerdicts) {
  EXPECT_EQ(url_origin("app://localhost/index.html"), "app://localhost");
  EXPECT_EQ(url_origin("http://127.0.0.1:9876/audio/x"), "http://127.0.0.1:9876");
  EXPECT_EQ(url_origin("data:text/html,hi"), "");
  EXPECT_EQ(url_origin("not a url"), "");
  // A page name gives the same form of URL with or without its leading slash.
  EXPECT_EQ(app_page_url("index.html"), "app://localhost/index.html");
  EXPECT_EQ(app_page_url("/pill.html"), "app://localhost/pill.html");

  struct Case {
    const char* url;
    bool link_click;
    NavigationVerdict verdict;
  };
  // The same https address is refused or opened outside depending only on whether a link was
  // clicked, so a script cannot send a person to the browser by navigating. A click does not help
  // file: or javascript:, which are not external schemes, and the app scheme counts only with its
  // own host.
  const Case cases[] = {
      {"app://localhost/settings.html", false, NavigationVerdict::Allow},
      {"app://evil/index.html", false, NavigationVerdict::Refuse},
      {"about:blank", false, NavigationVerdict::Allow},
      {"data:text/html,x", false, NavigationVerdict::Allow},
      {"https://example.com/", false, NavigationVerdict::Refuse},
      {"https://example.com/", true, NavigationVerdict::OpenExternally},
      {"mailto:someone@example.com", true, NavigationVerdict::OpenExternally},
      {"tel:+4912345", true, NavigationVerdict::OpenExternally},
      {"file:///etc/passwd", true, NavigationVerdict::Refuse},
      {"javascript:alert(1)", true, NavigationVerdict::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_verdict(c.url, c.link_click), c.verdict) << c.url;

  EXPECT_TRUE(main_frame_may_show("app://localhost/index.html"));
  // A data: document passes the navigation verdict, since frames may hold one, but the main frame
  // may not show it; the two rules are separate checks.
  EXPECT_FALSE(main_frame_may_show("data:text/html,x"));
  EXPECT_FALSE(main_frame_may_show("http://127.0.0.1:9876/"));
}

// PATH set for the length of a test, the one it had given back after.
struct PathFor {
  std::string kept;
  explicit PathFor(const std::string& path) {
    const char* old = std::getenv("PATH");
    // getenv's pointer can become invalid once setenv runs, so the old value is copied first.
    kept = old ? old : "";
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathFor() { ::setenv("PATH", kept.c_str(), 1); }
};

// A stand-in of the desktop's opener: an `xdg-open` shell script of `body` in a folder put first on PATH.
struct StandInOpener {
  TempDir dir;
  // Optional because the new PATH can be set only after the script is written. Declared after
  // `dir`, so PATH is put back before the folder is removed.
  std::optional<PathFor> path;
  explicit StandInOpener(const std::string& body) {
    fs::path script = dir.path / "xdg-open";
    write_file(script, "#!/bin/sh\n" + body + "\n");
    // The opener is run as a program, so the script needs its execute bit.
    fs::permissions(script, fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    // The old PATH stays behind the new folder, because the script bodies call programs such as
    // `sleep`.
    path.emplace(dir.path.string() + ":" + (old ? old : "/usr/bin:/bin"));
  }
};

// Without the desktop's opener, the person is told which package brings it, not only that a program is missing.
TEST(OpenWithDesktop, WithoutXdgOpenNamesThePackageThatOpensFolders) {
  TempDir empty;
  // PATH names a single empty folder, so no `xdg-open` can be found whatever the machine has
  // installed.
  PathFor only(empty.path.string());
  auto opened = open_with_desktop(empty.path.string(), DesktopTarget::Folder, 3s);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "xdg-open not found: folders and links open through xdg-open, from the package xdg-utils");
}

// An opener that runs but opens nothing says so in a few words, and what it said (naming the target) goes to the
// log; one that hands the target on, or becomes the handler and runs on past the wait, has opened it.
TEST(OpenWithDesktop, AFailedOpenerIsSaidInWordsAndAHandlerStillRunningHasOpened) {
  struct Case {
    const char* what;
    const char* script;
    DesktopTarget kind;
    std::optional<std::string> error;  // none: opened
    const char* logged = nullptr;      // what the log says of the opener's own words
  };
  // Exit status 3 is told as "no program" and 4 as "the program failed", worded for a folder or a
  // link by the target kind. The trailing empty line of the third case must not push out the
  // useful one in the log. In the fourth, a background `sleep` keeps the error stream open for
  // five seconds, so waiting for the end of the stream would outlast the time limit.
  const Case cases[] = {
      {"no handler for a folder", R"(echo "xdg-open: no method available for opening '$1'" >&2; exit 3)",
       DesktopTarget::Folder, "no program on this desktop opens folders", "no method available for opening"},
      {"no handler for a link, nothing said", "exit 3", DesktopTarget::Link, "no program on this desktop opens links",
       "exit status: 3"},
      {"the handler failed", "echo 'gio: Operation not supported' >&2; echo >&2; exit 4", DesktopTarget::Folder,
       "the program that opens folders failed", "gio: Operation not supported"},
      {"a program it started holds its error stream open",
       "sleep 5 & echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3", DesktopTarget::Folder,
       "no program on this desktop opens folders", "no method available for opening"},
      {"handed on", "exit 0", DesktopTarget::Folder, std::nullopt},
      {"the handler itself, still running", "sleep 5", DesktopTarget::Link, std::nullopt},
  };
  for (const auto& c : cases) {
    StandInOpener opener(c.script);
    // A fresh capture for each case, so that the count of 1 below cannot include a line logged for
    // an earlier one.
    util::testing::LogCapture logs;
    const std::string target = opener.dir.path.string();
    // The limit lies well below the scripts' five-second sleeps, so the last case is still running
    // when the wait ends, and that counts as opened.
    auto opened = open_with_desktop(target, c.kind, 1500ms);
    if (!c.error) {
      EXPECT_TRUE(opened) << c.what << ": " << opened.error();
      continue;
    }
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), *c.error) << c.what;
    EXPECT_EQ(logs.count_containing(c.logged), 1u) << c.what;
  }
}

TEST(Menus, AcceleratorTexts) {
  // Letters become lower case while function keys keep their name. In "Ctrl++" the second plus is
  // the key itself and becomes the key name "plus". An empty text, an unknown modifier and an
  // unknown key are errors.
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+Q", "<Control>q"},
      {"Ctrl+Shift+R", "<Control><Shift>r"},
      {"Alt+F4", "<Alt>F4"},
      {"Ctrl++", "<Control>plus"},
      {"", nullptr},
      {"Hyper+Q", nullptr},
      {"Ctrl+NoSuchKey", nullptr},
  };
  for (const auto& [text, expected] : cases) {
    auto gtk = gtk_accelerator_text(text);
    if (expected == nullptr) {
      EXPECT_FALSE(gtk) << text;
    } else {
      ASSERT_TRUE(gtk) << text;
      EXPECT_EQ(*gtk, expected) << text;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The shell under a display
// ---------------------------------------------------------------------------------------------------------------

using testing::pump_until;

// A test page: asks the known and an unknown command, and holds a data: iframe that calls the channel directly.
constexpr const char* kTestPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;background:#00a000;color:#fff;font:40px sans-serif}</style></head>
<body><h1>Corvane Zyle test page</h1>
<iframe id="foreign" style="width:10px;height:10px;border:0" src="data:text/html,<script>
  const report = (text) => parent.postMessage('foreign:' + text, '*');
  try {
    window.webkit.messageHandlers.corvane.postMessage(JSON.stringify({token: '', kind: 'invoke', cmd: 'secret', args: {}}))
      .then((r) => report('resolved ' + r), (e) => report('rejected ' + e));
  } catch (e) { report('no channel ' + e); }
</script>"></iframe>
<script>
  window.corvane.listen('early', (e) => window.corvane.invoke('report', {key: 'early', value: JSON.stringify(e.payload)}));
  window.addEventListener('message', (e) => {
    if (typeof e.data === 'string' && e.data.startsWith('foreign:')) {
      window.corvane.invoke('report', {key: 'foreign', value: e.data.slice(8)});
    }
  });
  (async () => {
    const lang = await window.corvane.invoke('get_language_preference');
    const written = await window.corvane.invoke('get_written_answer');
    let unknown = 'resolved';
    try { await window.corvane.invoke('no_such_command', {}); } catch (e) { unknown = e; }
    window.corvane.listen('greeting', (e) => window.corvane.invoke('report', {key: 'event', value: JSON.stringify(e.payload)}));
    await window.corvane.invoke('report', {key: 'lang', value: lang});
    await window.corvane.invoke('report', {key: 'written', value: JSON.stringify(written)});
    await window.corvane.invoke('report', {key: 'unknown', value: unknown});
  })();
</script></body></html>)html";

// Holds a shell together with everything its commands and hooks write to. Those callbacks capture
// `this`, so `shell` is the last member: it is destroyed first, while the maps, the mutex and the
// folder still exist. Without a display SetUp skips the test and no shell is built.
struct GtkShellTest : ::testing::Test {
  TempDir dir;
  // Guards `reports`, `secret_calls` and `opened`, which command handlers and the opener write.
  // `run_events` and `menu_clicks` are written without it, from the run callback and the menu
  // hook.
  std::mutex mutex;
  std::map<std::string, std::string> reports;
  int secret_calls = 0;
  std::vector<std::string> opened;
  std::vector<RunEventKind> run_events;
  std::vector<std::string> menu_clicks;
  // Read while the shell is built, so a test sets it before calling build_shell again.
  bool desktop_opener = false;  // the real opener (xdg-open on PATH) instead of the recording one
  std::unique_ptr<GtkShell> shell;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    fs::path ui = dir.path / "ui";
    write_file(ui / "index.html", kTestPage);
    fs::create_directories(ui);
    fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "ui" / "bridge.js", ui / "bridge.js");
    build_shell(ui);
  }

  // `adjust` runs after the standard hooks are set and before the shell is built, so it can add or
  // replace one. The new shell is built before it is assigned to `shell`; a caller that wants the
  // old one gone first must reset it. A failed ASSERT returns from here alone and the caller goes
  // on.
  void build_shell(const fs::path& ui, const std::function<void(ShellHooks&)>& adjust = {}) {

    auto table = std::make_shared<CommandTable>();
    ASSERT_TRUE(table->add(command("get_language_preference", CommandMode::Task, 1, [] { return std::string("auto"); })));
    // An answer already written as text reaches the page inside the same envelope as a tree's; a byte that is not
    // UTF-8 (a name read from disk) reaches it as U+FFFD.
    ASSERT_TRUE(table->add(command("get_written_answer", CommandMode::Task, 12, []() -> Task<Result<util::JsonText>> {
      co_return util::JsonText("{\"id\":\"m\xc3\xa9\xff\",\"transcripts\":[{\"start\":1.5}],\"n\":null}");
    })));
    // The command that the foreign frame tries to call. The count must stay 0: being refused an
    // answer would not be enough if the handler had run.
    ASSERT_TRUE(table->add(command("secret", CommandMode::Immediate, 1, [this] {
      std::lock_guard lock(mutex);
      ++secret_calls;
    })));
    // The pages' only way to hand a result to a test. A second report under the same key replaces
    // the first, so a wait sees the latest value.
    ASSERT_TRUE(table->add(command(
        "report", CommandMode::Immediate, 1,
        [this](std::string key, std::string value) {
          std::lock_guard lock(mutex);
          reports[key] = value;
        },
        Arg<std::string>{"key"}, Arg<std::string>{"value"})));

    ShellHooks hooks;
    fs::path data = dir.path / "data";
    // The data folder belongs to the fixture and not to the shell, so a shell built later in the
    // same test finds what the earlier one stored.
    hooks.app_data_dir = [data] { return Result<fs::path>(data); };
    hooks.invoke_handler = Dispatcher(table).handler();
    // As the application does: closing the main window only hides it.
    hooks.on_window_event = [](Shell& s, WindowEvent& event) {
      if (event.label != "main" || event.kind != WindowEventKind::CloseRequested) return;
      event.prevent_close();
      if (auto w = s.window("main")) (void)w->hide();
    };
    hooks.on_menu_event = [this](Shell&, std::string_view id) { menu_clicks.emplace_back(id); };
    if (adjust) adjust(hooks);
    GtkShellOptions options;
    options.page_folder = ui;
    options.worker_threads = 2;
    // With no opener in the options, the shell uses the desktop's own, which is looked up on PATH.
    if (!desktop_opener) {
      options.opener = [this](const std::string& target) {
        std::lock_guard lock(mutex);
        opened.push_back(target);
        return util::ok();
      };
    }
    auto built = GtkShell::build(std::move(hooks), options);
    ASSERT_TRUE(built) << built.error();
    shell = std::move(*built);
  }

  // None means not reported yet, which differs from a reported empty text; the tests use this to
  // wait. It takes the mutex, so it must not be called with the mutex held.
  std::optional<std::string> report(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = reports.find(key);
    if (it == reports.end()) return std::nullopt;
    return it->second;
  }

  // Runs `body` inside the shell's event loop, then exits; answers run()'s exit code.
  int run_inside(std::function<void()> body) {
    // Queued before the loop starts and run by it. A failed ASSERT returns only from `body`, so
    // request_exit still runs and the loop ends instead of hanging the test.
    shell->run_on_main_thread([this, body = std::move(body)] {
      body();
      shell->request_exit(0);
    });
    return shell->run([this](Shell& s, RunEvent& event) {
      run_events.push_back(event.kind);
      // Reopening only raises an event; showing the hidden window again is left to this callback,
      // as it would be to an application.
      if (event.kind == RunEventKind::Reopen) {
        if (auto w = s.window("main")) (void)w->show();
      }
    });
  }
};

// Share of the picture's pixels that have the given colour.
double share_of_colour(const WindowImage& image, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::size_t hits = 0;
  for (int y = 0; y < image.height; ++y) {
    // Rows are found through the stride, which may be larger than width times channels because of
    // padding.
    const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.row_stride;
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * image.channels;
      // An exact match of the first three channels; a fourth one (alpha) is ignored. Smoothed
      // edges of text therefore do not count.
      if (p[0] == r && p[1] == g && p[2] == b) ++hits;
    }
  }
  // An empty picture gives 0 instead of a division by zero.
  return image.width * image.height == 0 ? 0.0 : static_cast<double>(hits) / (image.width * image.height);
}

// An event sent while the window's page is still loading waits for the page instead of being lost.
TEST_F(GtkShellTest, EventSentBeforeThePageLoadedReachesIt) {
  int code = run_inside([&] {
    auto main = shell->create_window(main_window_config());
    ASSERT_TRUE(main) << main.error();
    // Sent straight after the window is made, before the loop has had a turn to load the page, so
    // both must be held back.
    ASSERT_TRUE(shell->emit("early", OrderedJson{{"n", 1}}));
    ASSERT_TRUE(shell->emit("early", OrderedJson{{"n", 2}}));
    // The page reports both events under one key, so the wait is for the payload of the later one.
    ASSERT_TRUE(pump_until([&] { return report("early") == R"({"n":2})"; })) << "the early events never arrived";
  });
  EXPECT_EQ(code, 0);
}

TEST_F(GtkShellTest, PageCallsCommandsAndShowsItselfAndCloseOnlyHides) {
  int code = run_inside([&] {
    auto main = shell->create_window(main_window_config());
    ASSERT_TRUE(main) << main.error();

    // The page awaits its reports one after another and "unknown" comes last, so "lang" and
    // "written" are already there.
    ASSERT_TRUE(pump_until([&] { return report("unknown").has_value(); })) << "the page never reported";
    EXPECT_EQ(report("lang"), "auto");
    // The valid two-byte character comes through unchanged, while the stray byte 0xFF becomes the
    // three bytes EF BF BD, which are U+FFFD. The rest of the text, number format included, is as
    // the command wrote it.
    EXPECT_EQ(report("written"), "{\"id\":\"m\xc3\xa9\xef\xbf\xbd\",\"transcripts\":[{\"start\":1.5}],\"n\":null}");
    EXPECT_EQ(report("unknown"), "Command no_such_command not found");

    // Events reach the page's listeners.
    ASSERT_TRUE(shell->emit("greeting", OrderedJson{{"hello", "page"}}));
    ASSERT_TRUE(pump_until([&] { return report("event").has_value(); }));
    EXPECT_EQ(report("event"), R"({"hello":"page"})");

    // The window shows the page: most of it is the page's green.
    std::optional<WindowImage> image;
    // A capture can fail or show an unpainted window at first, so it is repeated until more than
    // half of the pixels have the page's background colour (#00a000).
    ASSERT_TRUE(pump_until([&] {
      auto shot = shell->capture_window("main");
      if (!shot) return false;
      image = std::move(*shot);
      return share_of_colour(*image, 0, 0xa0, 0) > 0.5;
    })) << "the window never showed the page";
    EXPECT_GE(image->width, 1100);
    EXPECT_GE(image->height, 600);
    // An upper bound as well: a picture of nothing but green would mean that the heading and the
    // menu bar are missing.
    EXPECT_LT(share_of_colour(*image, 0, 0xa0, 0), 0.999) << "text and menu bar should be visible too";

    // The close button hides the main window; the loop goes on and reopen brings it back.
    auto window = shell->window("main");
    ASSERT_TRUE(window);
    // The close request goes through the fixture's window hook, which prevents it and hides the
    // window. The label therefore stays in the list although the window is no longer visible.
    ASSERT_TRUE(window->close());
    EXPECT_EQ(window->is_visible(), Result<bool>(false));
    EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"main"});
    bool still_running = false;
    // A task that still gets its turn shows that hiding the last window did not end the loop.
    shell->run_on_main_thread([&] { still_running = true; });
    ASSERT_TRUE(pump_until([&] { return still_running; }));
    shell->reopen();
    ASSERT_TRUE(pump_until([&] { return window->is_visible() == Result<bool>(true); }));
  });
  EXPECT_EQ(code, 0);
  // The whole life of the run in order: there is one Reopen, and the exit is requested before it
  // happens.
  EXPECT_EQ(run_events, (std::vector<RunEventKind>{RunEventKind::Ready, RunEventKind::Reopen,
                                                   RunEventKind::ExitRequested, RunEventKind::Exit}));
}

TEST_F(GtkShellTest, OtherOriginsCannotCallCommandsAndLinksLeaveTheWebView) {
  run_inside([&] {
    auto main = shell->create_window(main_window_config());
    ASSERT_TRUE(main) << main.error();
    // The two keys come from independent scripts, the frame and the page itself, so the wait is
    // for both.
    ASSERT_TRUE(pump_until([&] { return report("foreign").has_value() && report("unknown").has_value(); }));
    // The foreign frame's own promise is rejected with the refusal.
    EXPECT_EQ(report("foreign"), "rejected Error: " + caller_refused_message("secret"));

    // A script navigation away from the app is refused: the page and its bridge stay.
    ASSERT_TRUE((*main)->eval_script("location.href = 'https://example.invalid/elsewhere';"));
    // The timer belongs to the page, so it fires only if the page was not replaced. It waits 300
    // ms to give the refused navigation time to take effect if it were going to.
    ASSERT_TRUE((*main)->eval_script(
        "setTimeout(() => window.corvane.invoke('report', {key: 'after', value: location.href}), 300);"));
    ASSERT_TRUE(pump_until([&] { return report("after").has_value(); }));
    EXPECT_EQ(report("after"), "app://localhost/index.html");

    // A link meant for a new window goes to the desktop's handler.
    ASSERT_TRUE((*main)->eval_script(R"(
      const a = document.createElement('a');
      a.href = 'https://example.invalid/docs'; a.target = '_blank'; a.textContent = 'docs';
      document.body.append(a);
      a.click();)"));
    ASSERT_TRUE(pump_until([&] {
      std::lock_guard lock(mutex);
      return !opened.empty();
    }));
  });
  // The loop is over, but the lists are still read under the mutex that their writers use.
  std::lock_guard lock(mutex);
  EXPECT_EQ(secret_calls, 0);
  // Exactly one entry: the scripted navigation to the other address was dropped and not handed to
  // the desktop.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/docs"});
}

// What the page catches (a listener that throws, a part that failed to draw) reaches the program's log,
// redacted, and the page goes on.
TEST_F(GtkShellTest, APagesReportReachesTheLogRedacted) {
  util::testing::LogCapture logs;
  run_inside([&] {
    auto main = shell->create_window(main_window_config());
    ASSERT_TRUE(main) << main.error();
    ASSERT_TRUE(pump_until([&] { return report("unknown").has_value(); })) << "the page never reported";
    // The first listener throws and the second reports "after", so that report shows that one
    // failing listener does not stop the next. The last line reports an error directly, without a
    // listener.
    ASSERT_TRUE((*main)->eval_script(R"(
      window.corvane.listen('boom', () => { throw new Error('no file /home/ann/notes.md at https://h.example/a?token=s3cret'); });
      window.corvane.listen('boom', () => window.corvane.invoke('report', {key: 'after', value: 'heard'}));
      window.corvane.report('The notices could not be shown', new TypeError('key sk-abcdefgh12 is undefined'));)"));
    ASSERT_TRUE(shell->emit("boom", OrderedJson{}));
    // Both log lines are awaited too, since they can arrive later than the page's own report.
    ASSERT_TRUE(pump_until([&] {
      return report("after").has_value() && logs.messages(util::LogLevel::Error, "corvane::shell::page").size() == 2;
    })) << "the reports never reached the log";
  });
  auto lines = logs.messages(util::LogLevel::Error, "corvane::shell::page");
  ASSERT_EQ(lines.size(), 2u);
  // The two reports may be logged in either order; sorted, the one starting "A listener" comes
  // before "The notices".
  std::sort(lines.begin(), lines.end());
  // The user's folder name and the query of the address are replaced, while the words around them
  // stay, so the line is still useful.
  EXPECT_TRUE(lines[0].starts_with("Page fault in window main: A listener of boom failed: no file /home/<user>/notes.md "
                                   "at https://h.example/a?<redacted>"))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Page fault in window main: The notices could not be shown: key [redacted] is undefined"))
      << lines[1];
  // The expected beginnings do not cover the rest of a line, such as a stack, so the raw values
  // are looked for in the whole text.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("/home/ann"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

// The built interface in the real web view: its module scripts load from the app scheme under its content-security
// policy, it calls the backend through the bridge and shows an error answer in the backend's words.
TEST_F(GtkShellTest, TheInterfacePageRunsAndShowsTheBackendsErrorAnswer) {
  // SetUp has already built a shell for the test page; it goes before the one for the built
  // interface is made.
  shell.reset();
  build_shell(CORVANE_UI_PAGES);
  run_inside([&] {
    auto main = shell->create_window(main_window_config());
    ASSERT_TRUE(main) << main.error();
    // This table has no check_first_launch: the launch says so where it would have gone on.
    ASSERT_TRUE(pump_until([&] {
      (void)(*main)->eval_script(
          "if (document.body.innerText.includes('check_first_launch'))"
          "  window.corvane.invoke('report', {key: 'page', value: document.body.innerText});");
      // Lets the loop take up to 50 turns without blocking, so that the script just sent can run
      // and report before it is sent again. Scripts sent before the page is ready do nothing,
      // hence the repeats.
      for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
      return report("page").has_value();
    }));
  });
  // Gives an empty text if the page never reported, so the check below fails with a message
  // instead of reading an empty optional.
  auto text = report("page").value_or("");
  EXPECT_NE(text.find("The database could not be looked for: Command check_first_launch not found"), std::string::npos)
      << text;
}

TEST_F(GtkShellTest, ThePageLoadsGrantedFilesInRangesAndNothingElse) {
  // The space in the name makes the request path need percent-encoding.
  const fs::path granted = dir.path / "granted dir";
  write_file(granted / "audio.wav", "0123456789");
  write_file(dir.path / "secret.txt", "secret");
  // The link lies inside the granted folder and its target outside, so it is refused only if the
  // scope looks at where the path ends up.
  fs::create_symlink(dir.path / "secret.txt", granted / "out.wav");
  ASSERT_TRUE(shell->asset_scope().allow_directory(granted, true));

  run_inside([&] {
    auto main = shell->create_window(main_window_config());
    ASSERT_TRUE(main) << main.error();
    ASSERT_TRUE(pump_until([&] { return report("unknown").has_value(); }));
    // Each fetch is filed as status, Content-Range (or "-") and body, parted by spaces. The calls
    // are awaited in turn, so "done" means that the others have been reported.
    const std::string script = R"(
      const url = (p) => 'asset://localhost' + p.split('/').map(encodeURIComponent).join('/');
      const show = async (key, p, headers) => {
        let value;
        try {
          const r = await fetch(url(p), {headers: headers || {}});
          value = r.status + ' ' + (r.headers.get('Content-Range') || '-') + ' ' + await r.text();
        } catch (e) { value = 'failed ' + e; }
        await window.corvane.invoke('report', {key, value});
      };
      (async () => {
        await show('whole', ')" + (granted / "audio.wav").string() + R"(');
        await show('range', ')" + (granted / "audio.wav").string() + R"(', {Range: 'bytes=2-4'});
        await show('past', ')" + (granted / "audio.wav").string() + R"(', {Range: 'bytes=20-'});
        await show('ungranted', ')" + (dir.path / "secret.txt").string() + R"(');
        await show('link', ')" + (granted / "out.wav").string() + R"(');
        await show('climb', ')" + (granted / ".." / "secret.txt").string() + R"(');
        await window.corvane.invoke('report', {key: 'done', value: ''});
      })();)";
    ASSERT_TRUE((*main)->eval_script(script));
    ASSERT_TRUE(pump_until([&] { return report("done").has_value(); }));
  });
  EXPECT_EQ(report("whole"), "200 - 0123456789");
  // Bytes 2 to 4 of "0123456789" are "234"; both ends count and the total size follows the slash.
  EXPECT_EQ(report("range"), "206 bytes 2-4/10 234");
  // A range that starts past the end gets no bytes, only the size. The text ends in a space
  // because the body after it is empty.
  EXPECT_EQ(report("past"), "416 bytes */10 ");
  // Refusals give 403 and an empty body, whether the file was never granted, is reached through a
  // link or by climbing with "..".
  EXPECT_EQ(report("ungranted"), "403 - ");
  EXPECT_EQ(report("link"), "403 - ");
  EXPECT_EQ(report("climb"), "403 - ");
}

// A page that reports what its local storage held when it loaded, then stores a value of its own.
constexpr const char* kStoragePage = R"html(<!doctype html><html><body><script>
  const held = localStorage.getItem('corvane-test') || 'nothing';
  localStorage.setItem('corvane-test', 'kept across runs');
  window.corvane.invoke('report', {key: 'storage', value: held});
</script></body></html>)html";

TEST_F(GtkShellTest, WebStorageLivesInThePrivateAppDataFolderAndOutlastsTheShell) {
  fs::path ui = dir.path / "storage-ui";
  write_file(ui / "index.html", kStoragePage);
  fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "ui" / "bridge.js", ui / "bridge.js");
  // The same page is run twice over the same data folder: the first run finds nothing and stores a
  // value, the second must find it.
  for (const char* expected : {"nothing", "kept across runs"}) {
    // The earlier shell is gone before the next one opens the same storage.
    shell.reset();
    // Otherwise the second wait would be met at once by the first run's report.
    reports.clear();
    build_shell(ui);
    run_inside([&] {
      ASSERT_TRUE(shell->create_window(main_window_config()));
      ASSERT_TRUE(pump_until([&] { return report("storage").has_value(); }));
    });
    EXPECT_EQ(report("storage"), expected);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "data" / std::string(WEB_STORAGE_FOLDER)).c_str(), &st), 0);
  // The mask leaves the permission bits alone without the file type: the folder is open to its
  // owner and to nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(GtkShellTest, ASecondLaunchDeliversItsLinksOnceOrReactivates) {
  std::vector<std::vector<std::string>> delivered;
  shell.reset();
  fs::path ui = dir.path / "ui";
  build_shell(ui, [&](ShellHooks& hooks) {
    hooks.on_deep_link = [&](Shell&, std::vector<std::string> urls) { delivered.push_back(std::move(urls)); };
  });
  run_inside([&] {
    // Arguments as a second process would pass them, the program name first. The link is delivered
    // without its leading spaces, and the flag is not taken for a link.
    shell->second_launch({"CorvaneZyle", "  corvanezyle://meeting/7", "--flag"});
    ASSERT_TRUE(pump_until([&] { return !delivered.empty(); }));
    // With no link among the arguments, the launch shows up as a Reopen event instead.
    shell->second_launch({"CorvaneZyle", "--again"});
    ASSERT_TRUE(pump_until([&] {
      return std::find(run_events.begin(), run_events.end(), RunEventKind::Reopen) != run_events.end();
    }));
  });
  EXPECT_EQ(delivered, std::vector<std::vector<std::string>>{{"corvanezyle://meeting/7"}});
  // One Reopen for two launches: the one that carried a link did not raise it as well.
  EXPECT_EQ(std::count(run_events.begin(), run_events.end(), RunEventKind::Reopen), 1);
}

MenuItem plain_item(std::string id, std::string text) {
  MenuItem item;
  item.id = std::move(id);
  item.text = std::move(text);
  return item;
}

TEST_F(GtkShellTest, TrayWorksWithoutATrayHostAndIsMadeOnce) {
  TrayConfig tray;
  tray.tooltip = "Corvane Zyle";
  tray.menu.items.push_back(plain_item("open_window", "Open Main Window"));
  // The tray calls need a tray; before create_tray they answer with an error.
  EXPECT_FALSE(shell->set_tray_tooltip("early")) << "no tray yet";
  ASSERT_TRUE(shell->create_tray(tray));
  auto again = shell->create_tray(tray);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a tray icon with id `main` already exists");
  Menu recording;
  recording.items.push_back(plain_item("toggle_recording", "Stop Recording"));
  EXPECT_TRUE(shell->set_tray_menu(recording));
  EXPECT_TRUE(shell->set_tray_tooltip("Recording"));
  // Replacing the menu replaces the set of ids too, so an item of the old menu can no longer be
  // activated.
  EXPECT_FALSE(shell->activate_tray_item("open_window")) << "gone with the old menu";
}

TEST_F(GtkShellTest, TrayItemsReportTheirClicksAndTheIconsMiddleClickOpensTheNamedItem) {
  std::vector<std::string> clicks;
  shell.reset();
  build_shell(dir.path / "ui", [&](ShellHooks& hooks) {
    hooks.on_tray_menu_event = [&](Shell&, std::string_view id) { clicks.emplace_back(id); };
  });
  TrayConfig tray;
  tray.menu.items = {plain_item("open_window", "Open Main Window"), plain_item("quit", "Quit")};
  tray.middle_click_item = "open_window";
  ASSERT_TRUE(shell->create_tray(tray));
  EXPECT_TRUE(shell->activate_tray_item("quit"));
  EXPECT_FALSE(shell->activate_tray_item("nothing"));
  // Checked without pumping the loop, so the click hook has to run during activate_tray_item. The
  // unknown id above adds nothing.
  EXPECT_EQ(clicks, std::vector<std::string>{"quit"});
  // The indicator's middle click goes to the item named for it, also in a replaced menu; a menu without that
  // item leaves the middle click without a target.
  EXPECT_EQ(shell->tray_middle_click_item(), "open_window");
  ASSERT_TRUE(shell->set_tray_menu(Menu{{plain_item("settings", "Settings"), plain_item("open_window", "Open")}}));
  EXPECT_EQ(shell->tray_middle_click_item(), "open_window");
  ASSERT_TRUE(shell->set_tray_menu(Menu{{plain_item("settings", "Settings")}}));
  EXPECT_EQ(shell->tray_middle_click_item(), std::nullopt);
}

// The window of `type` (a file chooser, a message dialog) the shell shows, once it is on screen.
GtkWidget* shown_toplevel(GType type) {
  // Looks through the toplevels for a mapped window of the type; if several match, the last one
  // listed is given. Null means that none is on screen yet.
  GtkWidget* shown = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) shown = GTK_WIDGET(l->data);
  // Frees the list only; the windows in it belong to GTK.
  g_list_free(all);
  return shown;
}

GtkWidget* shown_chooser() { return shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG); }

TEST_F(GtkShellTest, MenuBarQuitAndDialogsAnswerOnTheMainThread) {
  // The outer optional says whether the dialog was answered, the inner one which file was chosen;
  // cancelling gives an inner none.
  std::optional<std::optional<fs::path>> picked;
  fs::path target = dir.path / "pick-me.txt";
  write_file(target, "x");
  run_inside([&] {
    ASSERT_TRUE(shell->create_window(main_window_config()));
    // Ctrl+Q reaches the menu handler as the Quit item.
    GtkWindow* main_window = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Corvane Zyle") == 0) main_window = GTK_WINDOW(l->data);
    g_list_free(all);
    ASSERT_NE(main_window, nullptr);
    // Activates the accelerator on the window directly, so no key event or keyboard focus is
    // needed, and the handler has run when the next line looks.
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(main_window), GDK_KEY_q, GDK_CONTROL_MASK));
    EXPECT_EQ(menu_clicks, std::vector<std::string>{"app_menu_quit"});

    // A dialog answered by the user: find the chooser among the toplevels and accept the file.
    FileDialogOptions options;
    options.title = "Choose a recording";
    options.starting_folder = dir.path;
    shell->pick_file(options, [&](std::optional<fs::path> path) { picked = path; });
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(pump_until([&] { return (chooser = shown_chooser()) != nullptr; }));
    // The chooser loads its folder in the background and holds a selection asked for meanwhile until the file is
    // listed. Each ask starts that load again, so it is asked again only after a second without the selection:
    // asked at every turn of the loop, a load slower than one turn (two busy processors) never finished.
    auto ask_again = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until([&] {
      if (std::chrono::steady_clock::now() >= ask_again) {
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), target.c_str());
        ask_again = std::chrono::steady_clock::now() + 1s;
      }
      // GTK returns a new string, or null while nothing is selected, so it is freed in each turn;
      // g_free accepts null.
      gchar* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      bool done = selected != nullptr && target == selected;
      g_free(selected);
      return done;
    }, 20s));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return picked.has_value(); }));
  });
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(*picked, std::optional<fs::path>(target));
}

GtkWidget* shown_question() { return shown_toplevel(GTK_TYPE_MESSAGE_DIALOG); }

// The buttons of a dialog in the order they are laid out.
void collect_buttons(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  // Stops at a button and does not look inside it; other containers are searched child by child,
  // which keeps the layout order.
  if (GTK_IS_BUTTON(widget)) {
    out.push_back(widget);
  } else if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect_buttons(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

// The main window's web view, if it is shown.
WebKitWebView* main_view() {
  WebKitWebView* view = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Corvane Zyle") != 0) continue;
    // The window's single child is a container whose rows include the web view, so the search goes
    // exactly one level down.
    GList* rows = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(l->data))));
    for (GList* r = rows; r; r = r->next)
      if (WEBKIT_IS_WEB_VIEW(r->data)) view = WEBKIT_WEB_VIEW(r->data);
    g_list_free(rows);
  }
  g_list_free(all);
  return view;
}

// A key pressed and released in `widget`'s window, delivered as the display would: to the window's focus.
void press_key(GtkWidget* widget, guint keyval) {
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkKeymapKey* keys = nullptr;
  gint n_keys = 0;
  // Finds a hardware key that produces the value on the current keyboard layout; with no such key
  // the code stays 0. The array is ours to free at the end.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n_keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // The event owns its window reference and gdk_event_free releases it, so one is added here for
    // each event.
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = n_keys > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    // A key event made by hand has no device, and GTK expects one when it handles the event.
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    // Handles the event within this call instead of queuing it, so the press and the release have
    // been dealt with on return.
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

// Leaving a page that holds unsaved work asks first, in the page's words. "Keep editing" is first, focused and the
// default, so Enter and Escape keep the page and its work; only "Discard and leave" lets it go.
TEST_F(GtkShellTest, LeavingAPageWithUnsavedWorkAsksAndStaysUnlessThePersonLeaves) {
  run_inside([&] {
    auto main = shell->create_window(main_window_config());
    ASSERT_TRUE(main) << main.error();
    ASSERT_TRUE(pump_until([&] { return report("unknown").has_value(); }));
    ASSERT_TRUE((*main)->eval_script(R"(
      window.addEventListener('beforeunload', (e) => {
        e.preventDefault();
        e.returnValue = 'Not saved yet: the row being edited.';
      });
      window.addEventListener('keydown', () => window.corvane.invoke('report', {key: 'typed', value: 'yes'}));)"));
    // WebKit asks only on a page the person has used: a key typed into it.
    WebKitWebView* view = main_view();
    ASSERT_NE(view, nullptr);
    GtkWidget* window = GTK_WIDGET(view);
    gtk_widget_grab_focus(window);
    // The view may not take keys at once, so the key is typed again until the page says that it
    // heard one; the short run of the loop in between carries the report back.
    ASSERT_TRUE(pump_until([&] {
      press_key(window, GDK_KEY_a);
      for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
      return report("typed").has_value();
    }, 20s)) << "the page never heard a key";

    // Asks to leave and answers the question with `answer` once it shows; then, a second on, where the page is
    // (asked until it says `expected`, so a page that left has loaded at its new address).
    auto leave_answering = [&](const std::function<void(GtkWidget*)>& answer, const std::string& expected) {
      (void)(*main)->eval_script("location.assign('/index.html?left')");
      GtkWidget* question = nullptr;
      // Gives a text instead of failing, so that the comparison at the call site shows what went
      // wrong.
      if (!pump_until([&] { return (question = shown_question()) != nullptr; }, 20s)) return std::string("no question");
      answer(question);
      pump_until([&] { return shown_question() == nullptr; }, 10s);
      // A page that wrongly leaves needs time to do so; without this second, the old address could
      // be read before the navigation happened.
      const auto settled = std::chrono::steady_clock::now() + 1s;
      pump_until([&] { return std::chrono::steady_clock::now() > settled; });
      pump_until([&] {
        {
          // The old answer is removed first, or it would be taken for the new one. The lock ends
          // with this block because the report command needs it while the loop is pumped.
          std::lock_guard lock(mutex);
          reports.erase("where");
        }
        (void)(*main)->eval_script(
            "if (window.corvane) window.corvane.invoke('report', {key: 'where', value: location.href});");
        // A script sent while one page gives way to the next can be lost, so the wait is short and
        // the outer loop asks again.
        pump_until([&] { return report("where").has_value(); }, 2s);
        return report("where") == expected;
      }, 20s);
      return report("where").value_or("nothing reported");
    };

    std::vector<std::string> labels;
    std::string title, words;
    bool stay_focused = false, stay_default = false, stay_drawn_default = false;
    const std::string stayed = leave_answering([&](GtkWidget* question) {
      std::vector<GtkWidget*> buttons;
      collect_buttons(question, buttons);
      for (GtkWidget* b : buttons) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
      gchar* primary = nullptr;
      gchar* secondary = nullptr;
      // Property reads of this kind return copies, which are freed below after they are taken
      // over.
      g_object_get(question, "text", &primary, "secondary-text", &secondary, nullptr);
      title = primary ? primary : "";
      words = secondary ? secondary : "";
      g_free(primary);
      g_free(secondary);
      if (!buttons.empty()) {
        // The state is read before the key press, since answering destroys the question. Focus,
        // default and drawn style are separate in GTK, so each is looked at on its own.
        stay_focused = gtk_window_get_focus(GTK_WINDOW(question)) == buttons.front();
        stay_default = gtk_widget_has_default(buttons.front());
        stay_drawn_default = gtk_style_context_has_class(gtk_widget_get_style_context(buttons.front()),
                                                         GTK_STYLE_CLASS_SUGGESTED_ACTION);
      }
      press_key(question, GDK_KEY_Return);
    }, "app://localhost/index.html");
    // The words of the page's own question of the same title.
    EXPECT_EQ(labels, (std::vector<std::string>{"Keep editing", "Discard and leave"}));
    EXPECT_EQ(title, "Leave without saving?");
    // The first sentence is the page's returnValue; the shell adds the second.
    EXPECT_EQ(words, "Not saved yet: the row being edited. These changes are lost if you go on.");
    EXPECT_TRUE(stay_focused);
    EXPECT_TRUE(stay_default);
    EXPECT_TRUE(stay_drawn_default);
    EXPECT_EQ(stayed, "app://localhost/index.html") << "Enter left the page";

    EXPECT_EQ(leave_answering([](GtkWidget* question) {
      press_key(question, GDK_KEY_Escape);
    }, "app://localhost/index.html"), "app://localhost/index.html") << "Escape left the page";

    // Comes last because it really leaves: the page and its unsaved-work handler are gone
    // afterwards.
    EXPECT_EQ(leave_answering([](GtkWidget* question) {
      std::vector<GtkWidget*> buttons;
      collect_buttons(question, buttons);
      // If the dialog does not have exactly two buttons, nothing is pressed, so an unexpected
      // button is never taken for "Discard and leave".
      if (buttons.size() == 2) gtk_button_clicked(GTK_BUTTON(buttons.back()));
    }, "app://localhost/index.html?left"), "app://localhost/index.html?left");
  });
}

// The commands open folders from the runtime's threads and hear the opener's failure.
TEST_F(GtkShellTest, OpeningAFolderFromACommandReportsTheOpenersFailure) {
  shell.reset();
  desktop_opener = true;
  build_shell(dir.path / "ui");
  // Set after the shell is built, so the opener has to be looked up when a folder is opened and
  // not when the shell is made.
  StandInOpener opener(R"(echo "xdg-open: no method available for opening '$1'" >&2; exit 3)");
  // Runs on another thread while this one blocks in get(), as no loop is turning here; opening
  // must therefore not depend on the main thread.
  auto from_command = std::async(std::launch::async, [&] { return shell->open_path(dir.path); }).get();
  ASSERT_FALSE(from_command);
  // One short reason: the opener's own words, and the path they name, are for the log.
  EXPECT_EQ(from_command.error(), "no program on this desktop opens folders");
}

// The main window's first page, before it draws: the view shows the pages' own background of the desktop's style.
TEST_F(GtkShellTest, TheViewShowsThePagesBackgroundOfTheDesktopsStyleBeforeThePageDraws) {
  GtkSettings* settings = gtk_settings_get_default();
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  const std::string kept = theme ? theme : "Adwaita";
  g_free(theme);
  // Set before the window is made, so the dark background must come from the style at creation and
  // not from a later change.
  g_object_set(settings, "gtk-theme-name", "Adwaita-dark", nullptr);
  // Reads the view's colour as whole numbers: a channel of 0 to 1 is scaled to 0 to 255 and
  // rounded. Without a view the result is all zeros, whose alpha matches neither expected colour.
  auto background = [] {
    GdkRGBA rgba{};
    if (WebKitWebView* view = main_view()) webkit_web_view_get_background_color(view, &rgba);
    return std::array<int, 4>{static_cast<int>(rgba.red * 255 + 0.5), static_cast<int>(rgba.green * 255 + 0.5),
                              static_cast<int>(rgba.blue * 255 + 0.5), static_cast<int>(rgba.alpha * 255 + 0.5)};
  };
  std::array<int, 4> dark{}, light{};
  run_inside([&] {
    ASSERT_TRUE(shell->create_window(main_window_config()));
    // Read right after creation, without a turn of the loop, so the page cannot have drawn yet.
    // The light colour below is read just as directly after the theme changes.
    dark = background();
    g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
    light = background();
  });
  // The settings object is shared by the whole process, so the theme is put back for the tests
  // that follow.
  g_object_set(settings, "gtk-theme-name", kept.c_str(), nullptr);
  EXPECT_EQ(dark, (std::array<int, 4>{0x24, 0x24, 0x24, 255}));
  EXPECT_EQ(light, (std::array<int, 4>{0xfa, 0xfa, 0xfa, 255}));
}

TEST(WindowSize, DialogsAndWindowsFitTheirScreen) {
  struct Case {
    const char* what;
    bool dialog;
    WindowSize wanted, area, fitted;
  };
  const WindowSize minimum{1024, 640};
  // A dialog gets at most four fifths of the work area, a window nine tenths, both rounded down:
  // 1366 gives 1092 for a dialog and 1229 for a window, and a height of 741 gives 666. A wanted
  // size that fits is kept, and an area of 0 by 0 sets no limit. On 1024 by 600 the window would
  // shrink to 921 by 540, but the minimum of 1024 by 640 wins, even over the screen's height.
  const Case cases[] = {
      {"a chooser on a laptop screen: both sides shrink", true, {1096, 822}, {1366, 768}, {1092, 614}},
      {"a chooser that fits", true, {1096, 822}, {1920, 1080}, {1096, 822}},
      {"no work area known", true, {600, 400}, {0, 0}, {600, 400}},
      {"the window on a laptop screen", false, {1280, 800}, {1366, 741}, {1229, 666}},
      {"the window on a large screen", false, {1280, 800}, {1920, 1053}, {1280, 800}},
      {"the window never below its minimum", false, {1280, 800}, {1024, 600}, {1024, 640}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.dialog ? fit_dialog(c.wanted, c.area) : fit_window(c.wanted, c.area, minimum), c.fitted) << c.what;
  }
}

TEST_F(GtkShellTest, AFileDialogWithoutATitleIsNamedAndFitsItsScreen) {
  std::optional<std::optional<fs::path>> picked;
  run_inside([&] {
    ASSERT_TRUE(shell->create_window(main_window_config()));
    // Empty options, so the title and the size come from the shell.
    shell->pick_folder(FileDialogOptions{}, [&](std::optional<fs::path> path) { picked = path; });
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(pump_until([&] { return (chooser = shown_chooser()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose a folder");
    GdkRectangle area{};
    // Takes the monitor that the chooser is on, since the limit depends on that screen's work
    // area.
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gtk_widget_get_display(chooser),
                                                               gtk_widget_get_window(chooser)),
                             &area);
    // The window manager-less test display applies a resize at once; pump until the size settles.
    int width = 0, height = 0;
    // The result is left unchecked on purpose of the two comparisons below, which print the size
    // and the work area if it never settled.
    pump_until([&] {
      gtk_window_get_size(GTK_WINDOW(chooser), &width, &height);
      return width > 0 && width <= area.width * 4 / 5 && height <= area.height * 4 / 5;
    }, 5s);
    EXPECT_LE(width, area.width * 4 / 5) << "work area " << area.width << "x" << area.height;
    EXPECT_LE(height, area.height * 4 / 5) << "work area " << area.width << "x" << area.height;
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return picked.has_value(); }));
  });
  // Answered, but with no folder: this is what a cancelled dialog gives.
  EXPECT_EQ(*picked, std::nullopt);
}

}  // namespace
}  // namespace corvane::shell::gtk
