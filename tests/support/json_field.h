// One field of the flat JSON object a test runner prints (sorted keys, `json.dumps` spacing):
// a string's text without its quotes, any other value as it stands, "<missing>" when absent.
#pragma once

#include <string>

namespace vyn::test {

inline std::string jsonField(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  size_t at = json.find(k);
  if (at == std::string::npos) return "<missing>";
  at += k.size();
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_of(",}", at) - at);
}

}  // namespace vyn::test
