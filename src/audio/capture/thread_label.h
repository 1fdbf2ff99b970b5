// Names the calling thread for the system's tools (top, gdb): the name is cut to the 15 bytes Linux keeps.
// Used by the capture threads until the shared helper of util/ takes over. Never fails.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace corvane::audio::capture {

inline void label_current_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace corvane::audio::capture
