// A small JSON reader for test data files: objects keep their members in
// order, numbers are doubles, strings are UTF-8 with escapes resolved.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lantrel::test {

struct Json {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> items;                            // array
  std::vector<std::pair<std::string, Json>> members;  // object, in order

  // get: the member named key, or nullptr.
  const Json* get(std::string_view key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
};

// parseJson: the value in text, or nullopt when it is not valid JSON.
std::optional<Json> parseJson(std::string_view text);

}  // namespace lantrel::test
