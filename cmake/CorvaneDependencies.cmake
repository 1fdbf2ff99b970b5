# Finds every third-party dependency and stops configure with one message naming all that is missing.
# scripts/setup-deps.sh installs them: Debian packages system-wide, the npm-shipped builds under CORVANE_DEPS.

if(DEFINED ENV{CORVANE_DEPS})
  set(_deps_default "$ENV{CORVANE_DEPS}")
else()
  set(_deps_default "$ENV{HOME}/.cache/corvane-deps")
endif()
set(CORVANE_DEPS "${_deps_default}" CACHE PATH "Folder of the npm-shipped dependencies (scripts/setup-deps.sh)")

set(_missing "")
macro(_corvane_need found what)
  if(NOT ${found})
    list(APPEND _missing "${what}")
  endif()
endmacro()

find_package(PkgConfig QUIET)
_corvane_need(PKG_CONFIG_FOUND "pkg-config")

find_package(Threads REQUIRED)
find_package(SQLite3 QUIET)
_corvane_need(SQLite3_FOUND "libsqlite3-dev")
find_package(nlohmann_json 3.11 QUIET)
_corvane_need(nlohmann_json_FOUND "nlohmann-json3-dev")
find_package(Boost 1.74 QUIET)
_corvane_need(Boost_FOUND "libboost-dev")
find_package(CURL QUIET)
_corvane_need(CURL_FOUND "libcurl4-openssl-dev")
find_package(OpenSSL 3 QUIET)
_corvane_need(OpenSSL_FOUND "libssl-dev")
find_package(fmt QUIET)
_corvane_need(fmt_FOUND "libfmt-dev")
find_package(spdlog QUIET)
_corvane_need(spdlog_FOUND "libspdlog-dev")
find_package(CLI11 QUIET)
_corvane_need(CLI11_FOUND "libcli11-dev")
find_package(Eigen3 QUIET)
_corvane_need(Eigen3_FOUND "libeigen3-dev")
if(CORVANE_BUILD_TESTS)
  find_package(GTest QUIET)
_corvane_need(GTest_FOUND "libgtest-dev libgmock-dev")
  # Header-only; the tests check the backend's answers against the page's JSON Schemas with it.
  find_path(VALIJSON_INCLUDE_DIR valijson/validator.hpp)
  _corvane_need(VALIJSON_INCLUDE_DIR "libvalijson-dev")
endif()
if(CORVANE_BUILD_BENCH)
  find_package(benchmark QUIET)
_corvane_need(benchmark_FOUND "libbenchmark-dev")
endif()

if(PKG_CONFIG_FOUND)
  # name of the imported target suffix, pkg-config module, Debian package
  set(_pkgs
    "PCRE2;libpcre2-8;libpcre2-dev"
    "ICU_UC;icu-uc;libicu-dev"
    "UTF8PROC;libutf8proc;libutf8proc-dev"
    "PULSE;libpulse;libpulse-dev"
    "SOXR;soxr;libsoxr-dev"
    "EBUR128;libebur128;libebur128-dev"
    "WEBRTC_APM;webrtc-audio-processing;libwebrtc-audio-processing-dev"
    "AVFORMAT;libavformat;libavformat-dev"
    "AVCODEC;libavcodec;libavcodec-dev"
    "AVUTIL;libavutil;libavutil-dev"
    "SWRESAMPLE;libswresample;libswresample-dev"
    "KISSFFT;kissfft-float;libkissfft-dev"
    "LIBZIP;libzip;libzip-dev"
    "GTK3;gtk+-3.0;libgtk-3-dev"
    "WEBKIT;webkit2gtk-4.1;libwebkit2gtk-4.1-dev"
    "APPINDICATOR;ayatana-appindicator3-0.1;libayatana-appindicator3-dev"
    "KEYBINDER;keybinder-3.0;libkeybinder-3.0-dev"
    "X11;x11;libx11-dev"
    "SECRET;libsecret-1;libsecret-1-dev"
    "SYSTEMD;libsystemd;libsystemd-dev"
    "NGHTTP2;libnghttp2;libnghttp2-dev")
  list(LENGTH _pkgs _n)
  math(EXPR _last "${_n} - 1")
  foreach(i RANGE 0 ${_last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET _pkgs ${i} _name)
    list(GET _pkgs ${j} _module)
    list(GET _pkgs ${k} _deb)
    pkg_check_modules(CZ_${_name} QUIET IMPORTED_TARGET GLOBAL ${_module})
    _corvane_need(CZ_${_name}_FOUND "${_deb}")
    if(CZ_${_name}_FOUND)
      add_library(corvane::${_name} ALIAS PkgConfig::CZ_${_name})
    endif()
  endforeach()
endif()

# npm-shipped dependencies built by scripts/setup-deps.sh
set(_ort "${CORVANE_DEPS}/onnxruntime-1.22.0")
if(EXISTS "${_ort}/lib/libonnxruntime.so.1" AND EXISTS "${_ort}/include/onnxruntime_cxx_api.h")
  add_library(corvane::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(corvane::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${_ort}/lib/libonnxruntime.so.1"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${_ort}/include")
else()
  list(APPEND _missing "ONNX Runtime 1.22 in ${_ort} (run scripts/setup-deps.sh)")
endif()
set(CORVANE_SILERO_VAD_MODEL "${CORVANE_DEPS}/models/silero_vad_v5.onnx")
if(NOT EXISTS "${CORVANE_SILERO_VAD_MODEL}")
  list(APPEND _missing "Silero VAD model ${CORVANE_SILERO_VAD_MODEL} (run scripts/setup-deps.sh)")
endif()
# whisper.cpp and llama.cpp each bring their own ggml; their targets are found in the areas that link them
# (never both in one binary).
set(CORVANE_WHISPER_PREFIX "${CORVANE_DEPS}/whisper.cpp-1.9.1-abortable")
set(CORVANE_LLAMA_PREFIX "${CORVANE_DEPS}/llama.cpp-v0.9.0")
if(NOT EXISTS "${CORVANE_WHISPER_PREFIX}/lib/libwhisper.a")
  list(APPEND _missing "whisper.cpp 1.9.1 in ${CORVANE_WHISPER_PREFIX} (run scripts/setup-deps.sh)")
endif()
if(NOT EXISTS "${CORVANE_LLAMA_PREFIX}/lib/libllama.a")
  list(APPEND _missing "llama.cpp in ${CORVANE_LLAMA_PREFIX} (run scripts/setup-deps.sh)")
endif()

if(_missing)
  list(JOIN _missing "\n  - " _list)
  message(FATAL_ERROR "CorvaneZyle cannot be configured; these dependencies are missing:\n  - ${_list}\n"
                      "Run scripts/setup-deps.sh to install them.")
endif()
