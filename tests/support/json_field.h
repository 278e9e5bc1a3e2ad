// One field of the flat JSON object a test runner prints (sorted keys, `json.dumps` spacing):
// a string's text without its quotes (escaped quotes kept inside), a flat object or list whole,
// any other value as it stands, "<missing>" when absent. jsonFieldFrom looks for the key from
// `from` on (in one entry of a list of objects, say).
#pragma once

#include <string>

namespace vyn::test {

inline std::string jsonFieldFrom(const std::string& json, const std::string& key, size_t from) {
  const std::string k = "\"" + key + "\": ";
  size_t at = json.find(k, from);
  if (at == std::string::npos) return "<missing>";
  at += k.size();
  if (json[at] == '"') {
    size_t end = json.find('"', at + 1);
    while (end != std::string::npos && json[end - 1] == '\\') end = json.find('"', end + 1);
    return json.substr(at + 1, end - at - 1);
  }
  size_t end = json.find_first_of(",}", at);
  if (json[at] == '{' || json[at] == '[') end = json.find_first_of("}]", at) + 1;
  return json.substr(at, end - at);
}

inline std::string jsonField(const std::string& json, const std::string& key) {
  return jsonFieldFrom(json, key, 0);
}

}  // namespace vyn::test
