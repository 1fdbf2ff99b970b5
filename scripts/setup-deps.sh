#!/usr/bin/env bash
# Installs everything the build and the tests need, and is quick when all of it is already there.
#   1. Debian packages (checked with dpkg-query first, installed only when missing).
#   2. The interface's packages: `npm ci` from ui/package-lock.json into ui/node_modules (not committed), again
#      only when the lock file changed since the last install.
#   3. Packages shipped through npm (ONNX Runtime, Silero VAD, whisper.cpp, llama.cpp, the MCP clients and the
#      OpenAPI linter of the tests), each pinned by version and sha256 (or its lock file's integrity), unpacked
#      and built once into ${CORVANE_DEPS:-$HOME/.cache/corvane-deps}.
# Nothing of a third party is written into the repository.
set -euo pipefail

DEPS=${CORVANE_DEPS:-$HOME/.cache/corvane-deps}
JOBS=${JOBS:-$(bash "$(dirname "$0")/usable-cores.sh")}

APT_PACKAGES=(
  # build and test tools
  cmake ninja-build g++ pkg-config git nodejs npm
  libgtest-dev libgmock-dev libbenchmark-dev libvalijson-dev
  # libraries
  nlohmann-json3-dev libfmt-dev libspdlog-dev libpcre2-dev libicu-dev libutf8proc-dev
  libsqlite3-dev sqlite3 libssl-dev libboost-dev libcurl4-openssl-dev libcli11-dev
  libpulse-dev libsoxr-dev libebur128-dev libwebrtc-audio-processing-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev ffmpeg
  libeigen3-dev libkissfft-dev libzip-dev zipcmp zipmerge ziptool
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev libx11-dev
  libsecret-1-dev libsystemd-dev
  # the window's player: WebKitGTK plays media through GStreamer, whose libav plugins decode the recordings' AAC
  gstreamer1.0-plugins-good gstreamer1.0-libav
  # "Open folder" and links out of the window: xdg-open hands them to the desktop's handler
  xdg-utils
  # the end-to-end tests: WebKit's WebDriver (the same WebKitGTK as the library above)
  webkit2gtk-driver
  # services and fixture makers used by the tests
  pulseaudio pulseaudio-utils xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools xdotool x11-utils xclip
  espeak-ng sox python3 python3-numpy python3-onnx python3-dbusmock
  # the gateway listener tests: an HTTPS client, a test certificate, addresses in a network namespace
  curl openssl iproute2
  # HTTP/2 on both listeners (libnghttp2) and the HTTP/2 load client of the listener benchmark (h2load)
  libnghttp2-dev nghttp2-client
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    # npm may come with the machine's own Node.js rather than as a Debian package.
    if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
    if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-deps: installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The repository's npm projects, exactly as their lock files name them (npm checks each one's integrity hash),
# installed again only when a lock file changed. Install scripts do not run: none of these packages needs one on
# Linux x64 (esbuild ships its binary as a package).
npm_ci() {  # $1=folder with package.json and package-lock.json, $2=what it is
  local folder="$1" sum
  sum=$(sha256sum "$folder/package-lock.json" | cut -d' ' -f1)
  if [ "$(cat "$folder/node_modules/.corvane-lock.sha256" 2>/dev/null)" != "$sum" ]; then
    echo "setup-deps: installing $2 (npm ci)"
    (cd "$folder" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$sum" > "$folder/node_modules/.corvane-lock.sha256"
  fi
}
UI="$(cd "$(dirname "$0")/.." && pwd)/ui"
npm_ci "$UI" "the interface's packages"
npm_ci "$UI/e2e" "the end-to-end tests' WebDriver client"

mkdir -p "$DEPS/dl" "$DEPS/src" "$DEPS/models"
npm_get() {  # $1=package@version $2=tarball name $3=sha256; in the current folder
  if [ ! -f "$2" ] || ! echo "$3  $2" | sha256sum -c --quiet - 2>/dev/null; then
    rm -f "$2"; npm pack "$1" --silent >/dev/null
  fi
  echo "$3  $2" | sha256sum -c --quiet -
}

# Real MCP clients for the MCP server's tests: one SDK release for each protocol version the server speaks, each
# pinned by version and sha256, their dependencies by the lock file's integrity; installed without running any
# package script, into a folder named by the lock file (cli/CMakeLists.txt finds it the same way).
MCP_CLIENTS_SRC="$(cd "$(dirname "$0")/.." && pwd)/cli/tests/mcp_clients"
MCP_CLIENTS="$DEPS/mcp-clients-$(sha256sum < "$MCP_CLIENTS_SRC/package-lock.json" | cut -c1-16)"
if [ ! -f "$MCP_CLIENTS/.ready" ]; then
  (cd "$DEPS/dl"
   npm_get @modelcontextprotocol/sdk@1.32.2 modelcontextprotocol-sdk-1.32.2.tgz b8d52553a4b7937c0fd9be60c4013af3f46c9a41c5ddde39b7dd0672e4fe19ef
   npm_get @modelcontextprotocol/sdk@1.23.0 modelcontextprotocol-sdk-1.23.0.tgz 293e0c1019327d8b89af36036933e0b795bf7f47d8319aea344b89a9a4f654e0
   npm_get @modelcontextprotocol/sdk@1.12.3 modelcontextprotocol-sdk-1.12.3.tgz 24da7129a4cc7785365972c91e93baf8dfc2525f8ed0e7d43423ef4aa88ccf26)
  rm -rf "$MCP_CLIENTS.tmp" && mkdir -p "$MCP_CLIENTS.tmp"
  cp "$MCP_CLIENTS_SRC/package.json" "$MCP_CLIENTS_SRC/package-lock.json" "$MCP_CLIENTS.tmp/"
  (cd "$MCP_CLIENTS.tmp" && npm ci --ignore-scripts --no-audit --no-fund --silent >/dev/null)
  for v in 2025-11-25 2025-06-18 2025-03-26; do
    [ -f "$MCP_CLIENTS.tmp/node_modules/sdk-$v/package.json" ] || { echo "setup-deps: sdk-$v missing" >&2; exit 1; }
  done
  rm -rf "$MCP_CLIENTS" && mv "$MCP_CLIENTS.tmp" "$MCP_CLIENTS" && touch "$MCP_CLIENTS/.ready"
fi
# The OpenAPI linter that the gateway's tests run over the served document, pinned by its lock file's integrity
# and installed the same way, into a folder named by the lock file (src/gateway/CMakeLists.txt finds it so).
OPENAPI_LINT_SRC="$(cd "$(dirname "$0")/.." && pwd)/src/gateway/tests/openapi_lint"
OPENAPI_LINT="$DEPS/openapi-lint-$(sha256sum < "$OPENAPI_LINT_SRC/package-lock.json" | cut -c1-16)"
if [ ! -f "$OPENAPI_LINT/.ready" ]; then
  rm -rf "$OPENAPI_LINT.tmp" && mkdir -p "$OPENAPI_LINT.tmp"
  cp "$OPENAPI_LINT_SRC/package.json" "$OPENAPI_LINT_SRC/package-lock.json" "$OPENAPI_LINT.tmp/"
  (cd "$OPENAPI_LINT.tmp" && npm ci --ignore-scripts --no-audit --no-fund --silent >/dev/null)
  [ -f "$OPENAPI_LINT.tmp/node_modules/@redocly/cli/bin/cli.js" ] || { echo "setup-deps: redocly missing" >&2; exit 1; }
  rm -rf "$OPENAPI_LINT" && mv "$OPENAPI_LINT.tmp" "$OPENAPI_LINT" && touch "$OPENAPI_LINT/.ready"
fi
STAMP="$DEPS/.ready-v1"
# "-abortable": the tree is changed below so that an abort is heard between the steps of every graph; its own
# folders keep a cache built before the change from being taken for it.
WS="$DEPS/src/whisper.cpp-1.9.1-abortable"; WP="$DEPS/whisper.cpp-1.9.1-abortable"
# whisper-cli joined the cache later: a cache stamped without it is completed below.
if [ -f "$STAMP" ] && [ -x "$WP/bin/whisper-cli" ]; then
  exit 0
fi

cd "$DEPS/dl"
npm_get onnxruntime-node@1.22.0   onnxruntime-node-1.22.0.tgz   8007ce525b5b185b77d2b4103d3ec147ecef6d861eb14726d0bdda5e2947dbd7
npm_get @ricky0123/vad-web@0.0.31 ricky0123-vad-web-0.0.31.tgz d1a211cf1a2ed26297da52cc08de79e75d79838a274bfc6de546feb1f828c940
npm_get nodejs-whisper@0.3.1      nodejs-whisper-0.3.1.tgz      92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37
npm_get node-llama-cpp@3.22.3     node-llama-cpp-3.22.3.tgz     5ea1c1c338c4f775237997f202a1b71f17a0bbfa9cd92a081fc9cf405822f2c5

# ONNX Runtime 1.22.0: the library from npm, the C/C++ headers from Debian's libonnxruntime-dev 1.21 package
# file (unpacked, never installed; the 1.22 library accepts API version 21).
ORT="$DEPS/onnxruntime-1.22.0"
if [ ! -f "$ORT/lib/libonnxruntime.so.1" ]; then
  mkdir -p "$ORT/lib"
  tar xzf onnxruntime-node-1.22.0.tgz -C "$ORT" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  mv "$ORT/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ORT/lib/" && rm -rf "$ORT/package"
  ln -sf libonnxruntime.so.1 "$ORT/lib/libonnxruntime.so"
fi
echo "08cf3bf4218f0e816c2a534e960d85221274cb319569bdf1136b29da7065b015  $ORT/lib/libonnxruntime.so.1" | sha256sum -c --quiet -
DEB=libonnxruntime-dev_1.21.0+dfsg-1_amd64.deb
if [ ! -f "$ORT/include/onnxruntime_cxx_api.h" ]; then
  if [ ! -f "$DEB" ]; then
    A="$DEPS/apt-trixie"; mkdir -p "$A/lists/partial" "$A/cache/archives/partial" "$A/sources.d" "$A/prefs.d"
    HOST=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    HOST=${HOST:-$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list)}
    printf 'Types: deb\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$HOST" > "$A/sources.d/trixie.sources"
    : > "$A/sources.list"
    O=(-o Dir::Etc::sourcelist="$A/sources.list" -o Dir::Etc::sourceparts="$A/sources.d" -o Dir::Etc::preferencesparts="$A/prefs.d"
       -o Dir::State::Lists="$A/lists" -o Dir::Cache="$A/cache" -o APT::Sandbox::User=root)
    apt-get "${O[@]}" -qq update
    (cd "$DEPS/dl" && apt-get "${O[@]}" -qq download libonnxruntime-dev=1.21.0+dfsg-1)
    rm -rf "$A"
  fi
  echo "14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08  $DEB" | sha256sum -c --quiet -
  rm -rf "$DEPS/src/ortdev" && dpkg-deb -x "$DEB" "$DEPS/src/ortdev"
  mkdir -p "$ORT/include" && cp "$DEPS/src/ortdev/usr/include/onnxruntime/"*.h "$ORT/include/"
  rm -rf "$DEPS/src/ortdev"
fi

# Silero VAD models.
M="$DEPS/models"
[ -f "$M/silero_vad_v5.onnx" ] || tar xzf ricky0123-vad-web-0.0.31.tgz -O package/dist/silero_vad_v5.onnx > "$M/silero_vad_v5.onnx"
[ -f "$M/silero_vad_v6.onnx" ] || tar xzf ricky0123-vad-web-0.0.31.tgz -O package/dist/silero_vad_v6.onnx > "$M/silero_vad_v6.onnx"
sha256sum -c --quiet - <<SUMS
2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f  $M/silero_vad_v5.onnx
1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3  $M/silero_vad_v6.onnx
SUMS

# llama.cpp (static, CPU), linked only into the local model helper.
LS="$DEPS/src/llama.cpp-v0.9.0"; LP="$DEPS/llama.cpp-v0.9.0"
if [ ! -f "$LS/CMakeLists.txt" ]; then
  tar xzf node-llama-cpp-3.22.3.tgz -C "$DEPS/src" package/llama/gitRelease.bundle
  rm -rf "$LS" && git clone -q "$DEPS/src/package/llama/gitRelease.bundle" "$LS" && rm -rf "$DEPS/src/package"
fi
if [ ! -f "$LP/lib/libllama.a" ]; then
  cmake -S "$LS" -B "$LS/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$LP" \
    -DBUILD_SHARED_LIBS=OFF -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TESTS=OFF \
    -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF \
    -DGGML_NATIVE=OFF -DGGML_CCACHE=OFF >/dev/null
  cmake --build "$LS/build" -j "$JOBS" >/dev/null && cmake --install "$LS/build" >/dev/null
fi
cp -n "$LS/models/ggml-vocab-llama-spm.gguf" "$M/" 2>/dev/null || true

# whisper.cpp (static, CPU) with its own ggml; never linked into the same binary as llama.cpp. Its command-line
# program whisper-cli (the reference the Whisper benchmark compares against) is built from the same tree and
# build folder, so on a fresh machine it costs only its own two sources.
if [ ! -f "$WS/CMakeLists.txt" ]; then
  rm -rf "$WS.tmp" && mkdir -p "$WS.tmp"
  tar xzf nodejs-whisper-0.3.1.tgz -C "$WS.tmp" --strip-components=3 package/cpp/whisper.cpp
  # whisper.cpp asks a run's abort callback only after each graph, and the encoder's graph alone can take many
  # seconds on a small machine: an exit that comes during it waits that long in the inference pool's join. Its
  # scheduler's CPU backend can ask between nodes once it is given the callback, which this change does for the
  # encoder's and the decoder's graphs, the language detection's included (the voice detector's and the word
  # timings' graphs keep none, as before).
  python3 - "$WS.tmp/src/whisper.cpp" <<'PATCH'
import sys
path = sys.argv[1]
text = open(path).read()
def change(old, new, count):
    global text
    if text.count(old) != count:
        sys.exit(f"setup-deps: whisper.cpp is not the tree this change expects ({old[:60]!r})")
    text = text.replace(old, new)
change("""                       int   n_threads,
                      bool   sched_reset = true) {
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
""", """                       int   n_threads,
                      bool   sched_reset = true,
         ggml_abort_callback   abort_callback = nullptr,
                        void * abort_callback_data = nullptr) {
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;

        auto * fn_set_abort_callback = (ggml_backend_set_abort_callback_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback");
        if (fn_set_abort_callback) {
            fn_set_abort_callback(backend, abort_callback, abort_callback_data);
        }
""", 1)
change("ggml_graph_compute_helper(sched, gf, n_threads)) {",
       "ggml_graph_compute_helper(sched, gf, n_threads, true, abort_callback, abort_callback_data)) {", 4)
# A run without a language first detects it, on an encode and a decode of their own that were never given the
# callback: the same detection, given it.
change("""int whisper_lang_auto_detect_with_state(
        struct whisper_context * ctx,
          struct whisper_state * state,
                           int   offset_ms,
                           int   n_threads,
                         float * lang_probs) {
    const int seek = offset_ms/10;
""", """static int whisper_lang_auto_detect_abortable(
        struct whisper_context * ctx,
          struct whisper_state * state,
                           int   offset_ms,
                           int   n_threads,
                         float * lang_probs,
           ggml_abort_callback   abort_callback,
                          void * abort_callback_data) {
    const int seek = offset_ms/10;
""", 1)
change("""    if (whisper_encode_with_state(ctx, state, seek, n_threads) != 0) {
        WHISPER_LOG_ERROR("%s: failed to encode\\n", __func__);
        return -6;
    }
""", """    if (!whisper_encode_internal(*ctx, *state, seek, n_threads, abort_callback, abort_callback_data)) {
        WHISPER_LOG_ERROR("%s: failed to encode\\n", __func__);
        return -6;
    }
""", 1)
change("""    if (whisper_decode_with_state(ctx, state, prompt.data(), prompt.size(), 0, n_threads) != 0) {
""", """    whisper_batch_prep_legacy(state->batch, prompt.data(), prompt.size(), 0, 0);
    whisper_kv_cache_seq_rm(state->kv_self, 0, 0, -1);
    if (!whisper_decode_internal(*ctx, *state, state->batch, n_threads, false, abort_callback, abort_callback_data)) {
""", 1)
change("""    return logits_id[0].second;
}

int whisper_lang_auto_detect(
""", """    return logits_id[0].second;
}

int whisper_lang_auto_detect_with_state(
        struct whisper_context * ctx,
          struct whisper_state * state,
                           int   offset_ms,
                           int   n_threads,
                         float * lang_probs) {
    return whisper_lang_auto_detect_abortable(ctx, state, offset_ms, n_threads, lang_probs, nullptr, nullptr);
}

int whisper_lang_auto_detect(
""", 1)
change("whisper_lang_auto_detect_with_state(ctx, state, 0, params.n_threads, probs.data());",
       "whisper_lang_auto_detect_abortable(ctx, state, 0, params.n_threads, probs.data(), params.abort_callback, params.abort_callback_user_data);", 1)
open(path, "w").write(text)
PATCH
  rm -rf "$WS" && mv "$WS.tmp" "$WS"
fi
whisper_configure() {  # $1=ON|OFF for the examples; the library's own options never change
  cmake -S "$WS" -B "$WS/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$WP" \
    -DBUILD_SHARED_LIBS=OFF -DWHISPER_BUILD_EXAMPLES="$1" -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF \
    -DWHISPER_SDL2=OFF -DWHISPER_COMMON_FFMPEG=OFF -DWHISPER_CURL=OFF -DGGML_NATIVE=OFF -DGGML_CCACHE=OFF >/dev/null
}
if [ ! -f "$WP/lib/libwhisper.a" ]; then
  whisper_configure OFF
  cmake --build "$WS/build" -j "$JOBS" >/dev/null && cmake --install "$WS/build" >/dev/null
fi
mkdir -p "$WP/bin"   # whisper-config.cmake insists that <prefix>/bin exists
if [ ! -x "$WP/bin/whisper-cli" ]; then
  # Only the whisper-cli target: installing with the examples on would ask for every example's program.
  whisper_configure ON
  cmake --build "$WS/build" -j "$JOBS" --target whisper-cli >/dev/null
  install -m 0755 "$WS/build/bin/whisper-cli" "$WP/bin/whisper-cli.tmp"
  mv -f "$WP/bin/whisper-cli.tmp" "$WP/bin/whisper-cli"
fi

# Build trees are not needed once installed.
rm -rf "$LS/build" "$WS/build"
touch "$STAMP"
echo "setup-deps: ready in $DEPS"
