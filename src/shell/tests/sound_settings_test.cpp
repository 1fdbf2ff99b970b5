/*
 * Checks the order in which sound settings programs are tried, and that open_sound_settings starts
 * the first one it finds. The second test points PATH at a folder of its own, where recorder
 * programs note the arguments they were started with. Its steps build on each other: the mixer is
 * still there when GNOME's program is added, so the order decides which one starts.
 */
#include "shell/sound_settings.h"

#include <gtest/gtest.h>

#include "util/testing/fake_program.h"
#include "util/testing/temp_dir.h"

namespace corvane::shell {
namespace {

using util::testing::recorded_arguments;
using util::testing::write_argument_recorder;

// Keeps the order and drops the arguments, so whole lists can be compared.
std::vector<std::string> names(const std::vector<SoundSettingsProgram>& programs) {
  std::vector<std::string> out;
  for (const auto& p : programs) out.push_back(p.name);
  return out;
}

TEST(SoundSettings, KdeDesktopsTryKdeFirstOthersGnomeFirst) {
  // Both lists hold the same six programs; only the first four change places, and the mixers stay
  // last.
  const std::vector<std::string> gnome_first{"gnome-control-center", "systemsettings", "kcmshell6",
                                             "kcmshell5",            "pavucontrol",    "pavucontrol-qt"};
  const std::vector<std::string> kde_first{"systemsettings", "kcmshell6",   "kcmshell5",
                                           "gnome-control-center", "pavucontrol", "pavucontrol-qt"};
  // KDE has to be a whole entry of the colon-separated list: \"X-Generic:KDE\" counts, \"KDEish\"
  // does not.
  const std::pair<const char*, const std::vector<std::string>*> cases[] = {
      {"", &gnome_first}, {"GNOME", &gnome_first}, {"ubuntu:GNOME", &gnome_first},
      {"KDE", &kde_first}, {"X-Generic:KDE", &kde_first}, {"KDEish", &gnome_first}};
  for (const auto& [desktop, expected] : cases) EXPECT_EQ(names(sound_settings_programs(desktop)), *expected) << desktop;
  EXPECT_EQ(sound_settings_programs("").front().arguments, std::vector<std::string>{"sound"});
  EXPECT_EQ(sound_settings_programs("KDE").front().arguments, std::vector<std::string>{"kcm_pulseaudio"});
}

TEST(SoundSettings, StartsTheFirstProgramFoundWithItsArgumentsAndNamesWhatIsMissing) {
  util::testing::TempDir tmp("cz-sound-settings");
  auto bin = tmp / "bin";
  // Without the unset, the desktop of the machine running the test could bring in the KDE order.
  tmp.env().set("PATH", bin.string()).unset("XDG_CURRENT_DESKTOP");

  // Only the mixer is installed: it is started with no arguments.
  write_argument_recorder(bin, "pavucontrol", tmp / "mixer.txt");
  // The mixer is fifth in the order, so four missing names are passed over before it.
  auto opened = open_sound_settings();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "pavucontrol");
  EXPECT_EQ(recorded_arguments(tmp / "mixer.txt"), std::vector<std::string>{});

  // GNOME's settings come first and get the sound page as one argument.
  write_argument_recorder(bin, "gnome-control-center", tmp / "gnome.txt");
  opened = open_sound_settings();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "gnome-control-center sound");
  EXPECT_EQ(recorded_arguments(tmp / "gnome.txt"), std::vector<std::string>{"sound"});

  // A file that is not executable does not count.
  std::filesystem::remove_all(bin);
  util::testing::write_file(bin / "pavucontrol", "#!/bin/sh\n");
  auto none = open_sound_settings();
  ASSERT_FALSE(none);
  // The names appear in the order tried, so a change to that order must be made here too.
  EXPECT_EQ(none.error(),
            "no sound settings program found (looked for gnome-control-center, systemsettings, kcmshell6, kcmshell5, "
            "pavucontrol, pavucontrol-qt)");
}

}  // namespace
}  // namespace corvane::shell
