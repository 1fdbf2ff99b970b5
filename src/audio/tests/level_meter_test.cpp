/*
 * Checks that audio_levels_payload looks up each name through the callback and writes the reading
 * it gets into the matching entry, in the order given. A name without a reading keeps its entry
 * and is marked inactive.
 */
#include "audio/capture/level_meter.h"

#include <gtest/gtest.h>

namespace corvane::audio::capture {
namespace {

TEST(LevelMeterTest, MeasuredLevelsAreReportedAsGiven) {
  auto payload = audio_levels_payload(std::chrono::system_clock::time_point(std::chrono::milliseconds(5)),
                                      {"loud", "quiet"}, [](const std::string& name) -> std::optional<LevelReading> {
                                        if (name == "loud") return LevelReading{0.5f, 0.75f};
                                        return std::nullopt;
                                      });
  // Both values are exact in binary, so the text matches digit for digit.
  EXPECT_EQ(util::to_compact(payload["levels"][0]),
            R"({"device_name":"loud","device_type":"input","rms_level":0.5,"peak_level":0.75,"is_active":true})");
  EXPECT_EQ(payload["levels"][1]["is_active"], false);
}

}  // namespace
}  // namespace corvane::audio::capture
