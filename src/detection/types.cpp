/*
 * Turns detected applications into ordered JSON; the list form calls the single form for each
 * entry in input order, so an empty list gives an empty array, not null.
 */
#include "detection/types.h"

namespace corvane::detection {

util::OrderedJson to_json(const DetectedApp& app) {
  util::OrderedJson doc = util::OrderedJson::object();
  doc["bundle_id"] = app.bundle_id;
  doc["name"] = app.name;
  doc["icon_path"] = app.icon_path ? util::OrderedJson(*app.icon_path) : util::OrderedJson(nullptr);
  return doc;
}

util::OrderedJson to_json(const std::vector<DetectedApp>& apps) {
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& app : apps) list.push_back(to_json(app));
  return list;
}

}  // namespace corvane::detection
