#include "BrisekApp/Records/BatchImport.h"

namespace brisek {

namespace {

// The strings of an array of strings; empty for anything else, also for an array with one
// member of another kind.
std::unordered_set<std::string> pathList(const json::Value& body, const char* key) {
  std::unordered_set<std::string> paths;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return paths;
  for (const json::Value& member : *it) {
    if (!member.is_string()) return {};
    paths.insert(member.get<std::string>());
  }
  return paths;
}

}  // namespace

BatchSelection::BatchSelection(const json::Value& body) {
  if (!body.is_object()) return;
  auto all = body.find("all");
  this->all = all != body.end() && all->is_boolean() && all->get<bool>();
  included = pathList(body, "include");
  excluded = pathList(body, "exclude");
}

}  // namespace brisek
