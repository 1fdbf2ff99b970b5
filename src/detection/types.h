// The records meeting detection hands around: an application using the microphone and the two events of the
// detector loop. Identity of an application is its bundle id alone (byte-equal texts); the name and icon path
// play no part in it.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json.h"

namespace corvane::detection {

struct DetectedApp {
  std::string bundle_id;                 // after helper folding
  std::string name;                      // what the user sees, after helper folding
  std::optional<std::string> icon_path;  // never known on Linux: the sound server names no bundle

  bool operator==(const DetectedApp&) const = default;
};

// True when both name the same application (same bundle id).
inline bool same_app(const DetectedApp& a, const DetectedApp& b) { return a.bundle_id == b.bundle_id; }

// {"bundle_id": ..., "name": ..., "icon_path": ... or null}, keys in this order.
util::OrderedJson to_json(const DetectedApp& app);
util::OrderedJson to_json(const std::vector<DetectedApp>& apps);

// Applications that started using the microphone since the previous poll (probe order), and all users now.
struct MicStarted {
  std::vector<DetectedApp> new_apps;
  std::vector<DetectedApp> all_apps;
  bool operator==(const MicStarted&) const = default;
};

// One application that stopped using the microphone, and every application still using it.
struct MicStopped {
  DetectedApp app;
  std::vector<DetectedApp> remaining;
  bool operator==(const MicStopped&) const = default;
};

using DetectionEvent = std::variant<MicStarted, MicStopped>;

}  // namespace corvane::detection
