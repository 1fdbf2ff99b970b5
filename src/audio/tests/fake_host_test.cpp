// The scripted host itself: what its WAV source plays and how its system tap follows the default output.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "audio/testing/fake_host.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::testing {
namespace {

using namespace std::chrono_literals;

// Writes a mono 16-bit PCM file at 16 kHz behind a 44-byte header. The RIFF size is 36 plus the
// data bytes, as it leaves out its own first 8 bytes: three samples give 6 data bytes and a size
// of 42. The integers go out as they lie in memory, which is the little-endian order WAV needs
// only on a little-endian machine.
void write_wav16(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(16000), u32(32000),
      u16(2), u16(16), out.write("data", 4), u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

TEST(FakeHostTest, AWavPlaysItsSamplesThenSilence) {
  util::testing::TempDir tmp;
  write_wav16(tmp.path() / "a.wav", {16384, -16384, 8192});
  auto source = FakeSource::wav(tmp.path() / "a.wav");
  ASSERT_TRUE(source) << source.error();
  FakeHost host;
  host.add_device({.id = "m", .name = "Mic", .config = {1, 16000, SampleFormat::F32, 4}, .source = *source});
  std::vector<float> got;
  auto stream = host.build_input_stream(host.devices()->front(), {1, 16000, SampleFormat::F32, 4},
                                        [&](const capture::InputBuffer& b) {
                                          auto s = b.as<float>();
                                          got.insert(got.end(), s.begin(), s.end());
                                        },
                                        {});
  ASSERT_TRUE((*stream)->play());
  host.advance(std::chrono::microseconds(500));  // two buffers of 4 frames at 16 kHz
  // 500 µs at 16 kHz is 8 frames. Samples are divided by 32,768, so 16384 gives 0.5 and 8192 gives
  // 0.25. The file has three samples, and the other five frames must be zeros, neither a repeat of
  // the file nor a short buffer.
  EXPECT_EQ(got, (std::vector<float>{0.5f, -0.5f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_FALSE(FakeSource::wav(tmp.path() / "missing.wav"));
}

TEST(FakeHostTest, TheTapFollowsTheDefaultOutputAndAnnouncesItsRate) {
  FakeHost host;
  host.add_device({.id = "a", .name = "Speakers", .input = false, .output = true,
                   .config = {2, 48000, SampleFormat::F32, 480}, .source = FakeSource::tone(300.0)});
  host.add_device({.id = "b", .name = "Headset", .input = false, .output = true,
                   .config = {2, 44100, SampleFormat::F32, 441}, .source = FakeSource::tone(300.0)});
  host.set_default_output("a");
  std::vector<std::uint32_t> rates;
  std::size_t samples = 0;
  auto tap = host.open_system_tap({[&](const capture::InputBuffer& b) { samples += b.samples; },
                                   [&](std::uint32_t r) { rates.push_back(r); }, {}});
  ASSERT_TRUE((*tap)->play());
  host.advance(100ms);
  // 100 ms at 48 kHz is 4,800 frames, which would be 9,600 samples had the speakers' two channels
  // been passed on.
  EXPECT_EQ(samples, 4800u);  // mono
  host.set_default_output("b");
  host.advance(100ms);
  // The first rate is announced too, not only the change, so a listener needs no other source for
  // it.
  EXPECT_EQ(rates, (std::vector<std::uint32_t>{48000, 44100}));
  EXPECT_EQ(host.stream("tap")->config().channels, 1u);
  // Destroys the stream itself, not just the result around it; the host must still answer for
  // "tap" afterwards.
  tap->reset();
  EXPECT_TRUE(host.stream("tap")->released());
}

}  // namespace
}  // namespace corvane::audio::testing
