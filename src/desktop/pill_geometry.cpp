#include "desktop/pill_geometry.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/log.h"

namespace corvane::desktop::pill {
namespace {
constexpr std::string_view kLogTarget = "corvane::overlay::geometry";

bool holds(const shell::LogicalRect& r, double x, double y) {
  return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
}

double centre_distance(const shell::LogicalRect& r, double x, double y) {
  const double dx = r.x + r.width / 2 - x;
  const double dy = r.y + r.height / 2 - y;
  return dx * dx + dy * dy;
}

}  // namespace

shell::LogicalRect usable_work_area(const shell::Monitor& monitor) { return monitor.work_area; }

std::vector<shell::LogicalRect> usable_work_areas(shell::Shell& shell) {
  std::vector<shell::LogicalRect> out;
  auto monitors = shell::monitors(shell);
  if (!monitors) return out;
  for (const auto& monitor : *monitors) out.push_back(usable_work_area(monitor));
  return out;
}

std::optional<shell::LogicalPosition> clamp_to_visible(std::span<const shell::LogicalRect> areas, double x, double y,
                                                       double w, double h) {
  if (areas.empty()) return std::nullopt;
  const shell::LogicalRect* target = nullptr;
  for (const auto& area : areas) {
    if (holds(area, x, y)) {
      target = &area;
      break;
    }
  }
  if (target == nullptr) {
    target = &areas.front();
    for (const auto& area : areas.subspan(1)) {
      if (centre_distance(area, x, y) < centre_distance(*target, x, y)) target = &area;
    }
  }
  if (target->width < w || target->height < h) return std::nullopt;
  return shell::LogicalPosition{std::min(std::max(x, target->x), target->x + target->width - w),
                                std::min(std::max(y, target->y), target->y + target->height - h)};
}

util::Result<shell::LogicalPosition> default_overlay_position(shell::Shell& shell) {
  std::optional<shell::LogicalRect> chosen;
  if (auto cursor = shell::cursor_position(shell)) {
    for (const auto& area : usable_work_areas(shell)) {
      if (holds(area, cursor->x, cursor->y)) {
        chosen = area;
        break;
      }
    }
  }
  if (!chosen) {
    auto primary = shell::primary_monitor(shell);
    if (!primary) return util::fail(fmt::format("Failed to get primary monitor: {}", primary.error()));
    if (!*primary) return util::fail("No primary monitor found");
    chosen = usable_work_area(**primary);
  }
  return shell::LogicalPosition{chosen->x + (chosen->width - COLLAPSED_SIZE.width) * 0.5, chosen->y + DEFAULT_TOP_GAP};
}

util::Result<shell::LogicalPosition> resolve_overlay_position(shell::Shell& shell,
                                                              std::optional<shell::LogicalPosition> saved) {
  if (!saved) return default_overlay_position(shell);
  const auto areas = usable_work_areas(shell);
  if (auto clamped = clamp_to_visible(areas, saved->x, saved->y, EXPANDED_SIZE.width, EXPANDED_SIZE.height)) {
    return *clamped;
  }
  CZ_INFO("Saved pill position is no longer usable, falling back to the default");
  return default_overlay_position(shell);
}

}  // namespace corvane::desktop::pill
