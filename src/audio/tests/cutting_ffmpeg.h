// A stand-in for ffmpeg as a full disk makes it: it runs the real ffmpeg and then, while a flag file of its kind
// ("cut-encode" for encodes, "cut-merge" for concat joins) exists in its folder, cuts its output in half and says
// "No space left on device" on its error output, exiting 0 all the same.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "util/testing/temp_dir.h"

namespace corvane::audio::testing {

inline std::filesystem::path cutting_ffmpeg(const std::filesystem::path& dir) {
  const std::filesystem::path script = dir / "cutting-ffmpeg";
  util::testing::write_file(script, "#!/bin/sh\nfor a; do last=$a; done\n/usr/bin/ffmpeg \"$@\" || exit $?\n"
                                    "case \" $* \" in *' concat '*) kind=merge ;; *) kind=encode ;; esac\n"
                                    "if [ -e '" + dir.string() + "/cut-'$kind ]; then\n"
                                    "  size=$(stat -c %s \"$last\"); truncate -s $((size / 2)) \"$last\"\n"
                                    "  echo 'No space left on device' >&2\n"
                                    "fi\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

}  // namespace corvane::audio::testing
