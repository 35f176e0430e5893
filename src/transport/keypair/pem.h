// PEM scanning (RFC 7468) for the key files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lantrel {

// PemBlock: a block's type (between "-----BEGIN " and "-----") and its decoded body.
struct PemBlock {
  std::string type;
  std::vector<uint8_t> bytes;
};

// scanPem: every well-formed block of text, in order. Text around blocks,
// header lines, candidates whose END line does not match and bodies that are
// not valid base64 are skipped.
std::vector<PemBlock> scanPem(std::string_view text);

// decodeBase64: standard alphabet with padding; false on any other input.
bool decodeBase64(std::string_view text, std::vector<uint8_t>& out);

}  // namespace lantrel
