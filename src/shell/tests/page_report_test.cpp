#include "shell/page_report.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::shell {
namespace {

using util::OrderedJson;

// A report's fields become one redacted line: no URL query, user folder or key survives, line breaks cannot start
// a forged line, a field of the wrong type is empty, and a huge field is cut.
TEST(PageReport, OneRedactedBoundedLinePerReport) {
  struct Case {
    OrderedJson message;
    std::string line;
  };
  const Case cases[] = {
      {{{"what", "The summary could not be shown"},
        {"message", "no file /home/ann/notes.md from http://127.0.0.1:9876/audio/a.mp4?token=abc123 with sk-abcdefgh12"},
        {"stack", "render@app://localhost/assets/index.js:1:2\nBoundary@app://localhost/assets/index.js:3:4\n"}},
       "Page fault in window main: The summary could not be shown: no file /home/<user>/notes.md from "
       "http://127.0.0.1:9876/audio/a.mp4?<redacted> with [redacted] (stack: render@app://localhost/assets/index.js:1:2 | "
       "Boundary@app://localhost/assets/index.js:3:4)"},
      {{{"what", "A listener of audio-level failed"}, {"message", "x\n[ERROR] forged\r\tline"}},
       "Page fault in window main: A listener of audio-level failed: x | [ERROR] forged  line"},
      {{{"what", 7}, {"message", OrderedJson::array()}}, "Page fault in window main: : "},
  };
  for (const auto& c : cases) EXPECT_EQ(page_report_line("main", c.message), c.line) << c.message.dump();

  const std::string line = page_report_line("main", {{"what", "w"}, {"message", std::string(10000, 'a') + " b"}});
  EXPECT_EQ(line, "Page fault in window main: w: " + std::string(PAGE_REPORT_MESSAGE_MAX, 'a') + "…");
  // A key across the cut is redacted whole, not cut into a start that no longer reads as a key.
  const std::string at_cut = page_report_line(
      "main", {{"what", "w"}, {"message", std::string(PAGE_REPORT_MESSAGE_MAX - 5, 'a') + " sk-abcdefgh12"}});
  EXPECT_EQ(at_cut, "Page fault in window main: w: " + std::string(PAGE_REPORT_MESSAGE_MAX - 5, 'a') + " [red…");
}

}  // namespace
}  // namespace corvane::shell
