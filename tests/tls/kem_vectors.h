// Known-answer vector files of the lattice KEMs: "# ..." comment lines, then
// blocks of "name = hex" lines separated by blank lines.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lantrel::test {

using Bytes = std::vector<uint8_t>;
using VectorBlock = std::map<std::string, Bytes, std::less<>>;

inline Bytes fromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline std::string toHex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// loadVectors: the blocks of a file in LANTREL_TESTDATA_DIR; none when it cannot be read.
inline std::vector<VectorBlock> loadVectors(const std::string& name) {
  std::ifstream in(std::string(LANTREL_TESTDATA_DIR) + "/" + name);
  std::vector<VectorBlock> blocks;
  VectorBlock current;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) {
      if (!current.empty()) blocks.push_back(std::move(current));
      current.clear();
      continue;
    }
    current[line.substr(0, eq)] = fromHex(std::string_view(line).substr(eq + 3));
  }
  if (!current.empty()) blocks.push_back(std::move(current));
  return blocks;
}

// setCoefficient: writes a 12-bit value into coefficient i of an encoded
// polynomial vector (as in a public key's first 1152 bytes).
inline void setCoefficient(std::span<uint8_t> key, size_t i, uint16_t value) {
  uint8_t* p = &key[3 * (i / 2)];
  if (i % 2 == 0) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>((p[1] & 0xf0) | (value >> 8));
  } else {
    p[1] = static_cast<uint8_t>((p[1] & 0x0f) | ((value & 0xf) << 4));
    p[2] = static_cast<uint8_t>(value >> 4);
  }
}

}  // namespace lantrel::test
