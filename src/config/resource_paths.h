// The files the application carries with it: the page folder, the voice-activity model, the application icon and
// the resource folder (the shipped diarization models lie in its resources/models/diarization). An installed
// program finds each one relative to its own location (<prefix>/bin/CorvaneZyle looks in
// <prefix>/share/corvane-zyle/ and in the icon theme folder under <prefix>/share/icons/); where the installed
// file is not there (a program run from the build tree) the path fixed at build time stands. The resource folder
// is <prefix>/share/corvane-zyle itself whenever that folder exists. CORVANE_UI_DIR, CORVANE_VAD_MODEL and
// CORVANE_RESOURCE_DIR, when set and not empty, override the page folder, the model and the resource folder.
//
// The program resolves the paths once at start and registers them; areas read them from here. Registration and
// reading are thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::config {

// Below the installation prefix.
inline constexpr std::string_view INSTALLED_DATA_FOLDER = "share/corvane-zyle";
inline constexpr std::string_view INSTALLED_ICON_FOLDER = "share/icons/hicolor/scalable/apps";
inline constexpr std::string_view VAD_MODEL_FILE = "silero_vad_v5.onnx";
inline constexpr std::string_view ICON_FILE = "com.corvane.zyle.svg";

struct ResourcePaths {
  std::filesystem::path page_folder;  // holds index.html and bridge.js
  std::filesystem::path vad_model;    // the Silero voice-activity model
  std::filesystem::path icon;         // the application icon (SVG)
  std::filesystem::path resource_folder;  // holds resources/models/diarization
};

// The installed layout beside `executable` where it exists, else `build_tree`'s path; then the overrides.
ResourcePaths resolve_resource_paths(const std::filesystem::path& executable, const ResourcePaths& build_tree);

// The running program's own file (/proc/self/exe), or none when it cannot be read.
std::optional<std::filesystem::path> executable_path();

void set_resource_paths(ResourcePaths paths);
// What the program registered; none before (or in a process that never registers, such as a test).
std::optional<ResourcePaths> resource_paths();

}  // namespace corvane::config
