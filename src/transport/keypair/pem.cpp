/*
 * Finds PEM blocks in text and decodes their base64 bodies. scanPem walks the text with findBegin
 * and lineAt and reads the type from the BEGIN line. It then skips header lines, looks for the
 * matching END line, strips blanks from the body and passes it to decodeBase64. A candidate that
 * fails any step is skipped, and scanning resumes after its headers.
 */
#include "transport/keypair/pem.h"

namespace lantrel {

namespace {

constexpr std::string_view beginMarker = "-----BEGIN ";
constexpr std::string_view endMarker = "-----END ";
constexpr std::string_view dashes = "-----";

// '\r' counts as a trailing blank so that CRLF text compares like LF text.
bool isTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && isTrailingBlank(s.back())) s.remove_suffix(1);
  return s;
}

// lineAt: the line starting at pos (without its line feed) and where the next one starts.
std::string_view lineAt(std::string_view text, size_t pos, size_t& next) {
  size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) {
    next = text.size();
    return text.substr(pos);
  }
  next = nl + 1;
  return text.substr(pos, nl - pos);
}

// findBegin: the next "-----BEGIN " at the start of the text or after a line feed.
size_t findBegin(std::string_view text, size_t from) {
  while (from < text.size()) {
    size_t at = text.find(beginMarker, from);
    if (at == std::string_view::npos) return at;
    // A marker in the middle of a line is ignored, and the search resumes one byte further on.
    if (at == 0 || text[at - 1] == '\n') return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool decodeBase64(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\r') clean.push_back(c);
  // Once line breaks are dropped, the length must be a multiple of four, since padding is
  // required.
  if (clean.size() % 4 != 0) return false;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      // '=' counts as padding only in the third or fourth place of the final group; anywhere else
      // base64Value rejects it. A data character after padding also fails.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return false;
    }
    // Example: "AAE=" gives values 0, 0, 4 and one pad, so n = 4<<6 = 256, and the two bytes 0x00
    // and 0x01 are kept.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return true;
}

std::vector<PemBlock> scanPem(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (true) {
    size_t begin = findBegin(text, pos);
    if (begin == std::string_view::npos) break;
    size_t afterBegin;
    std::string_view line = trimRightBlanks(lineAt(text, begin + beginMarker.size(), afterBegin));
    // After trailing blanks are trimmed, a BEGIN line must end in five dashes. "-----BEGIN EC
    // PRIVATE KEY-----" gives the type "EC PRIVATE KEY".
    if (line.size() < dashes.size() || line.substr(line.size() - dashes.size()) != dashes) {
      pos = afterBegin;
      continue;
    }
    std::string_view type = line.substr(0, line.size() - dashes.size());
    if (afterBegin >= text.size()) break;

    // Header lines (name: value) are read and ignored.
    size_t bodyStart = afterBegin;
    bool headers = false;
    while (bodyStart < text.size()) {
      size_t next;
      std::string_view l = lineAt(text, bodyStart, next);
      // Any line containing a colon counts as a header, and the first line without one starts the
      // body.
      if (l.find(':') == std::string_view::npos) break;
      headers = true;
      bodyStart = next;
    }
    if (bodyStart >= text.size()) break;

    // The END line: the first following line that begins with "-----END ".
    size_t endLine = std::string_view::npos;
    for (size_t p = bodyStart; p < text.size();) {
      size_t next;
      std::string_view l = lineAt(text, p, next);
      if (l.substr(0, endMarker.size()) == endMarker) {
        endLine = p;
        break;
      }
      p = next;
    }
    pos = bodyStart;  // where scanning resumes if this candidate is skipped
    if (endLine == std::string_view::npos) continue;
    // A block whose headers run straight into the END line has no body and is skipped.
    if (headers && endLine == bodyStart) continue;
    size_t afterEnd;
    std::string_view endText = trimRightBlanks(lineAt(text, endLine + endMarker.size(), afterEnd));
    // The END line must name exactly the BEGIN type followed by five dashes.
    if (endText.size() != type.size() + dashes.size() || endText.substr(0, type.size()) != type ||
        endText.substr(type.size()) != dashes)
      continue;

    std::string body;
    // Blanks and tabs are removed here; decodeBase64 drops the line breaks.
    for (char c : text.substr(bodyStart, endLine - bodyStart))
      if (c != ' ' && c != '\t') body.push_back(c);
    PemBlock block;
    if (!decodeBase64(body, block.bytes)) continue;
    block.type = std::string(type);
    blocks.push_back(std::move(block));
    // After a good block, scanning resumes past its END line.
    pos = afterEnd;
  }
  return blocks;
}

}  // namespace lantrel
