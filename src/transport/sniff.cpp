#include "transport/sniff.h"

#include <array>
#include <string_view>

namespace lantrel {

// The signature table follows the WHATWG MIME Sniffing Standard's pattern
// rows (sections 7.1 to 7.3), in the order we try them: the first match wins,
// and the text-or-binary decision comes last.

namespace {

using Bytes = std::span<const uint8_t>;

constexpr std::string_view htmlType = "text/html; charset=utf-8";

// Sniffing white space (WHATWG "whitespace byte"); 0x0B is not among them.
constexpr bool isSniffSpace(uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

// Control bytes that make data binary (WHATWG "binary data byte").
constexpr bool isBinaryByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

enum class Kind : uint8_t { markup, masked, prefix, mp4, text };

struct Signature {
  Kind kind;
  std::string_view pattern;  // raw bytes; may hold NULs
  std::string_view mask;     // masked rows only, as long as the pattern
  bool skipsSpace;           // matching starts at the first non-space byte
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr Signature markup(std::string_view tag) { return {Kind::markup, tag, {}, true, htmlType}; }
constexpr Signature masked(std::string_view pattern, std::string_view mask, bool skips, std::string_view type) {
  return {Kind::masked, pattern, mask, skips, type};
}
constexpr Signature prefix(std::string_view pattern, std::string_view type) {
  return {Kind::prefix, pattern, {}, false, type};
}

constexpr std::array<Signature, 51> signatures = {{
    markup("<!DOCTYPE HTML"),
    markup("<HTML"),
    markup("<HEAD"),
    markup("<SCRIPT"),
    markup("<IFRAME"),
    markup("<H1"),
    markup("<DIV"),
    markup("<FONT"),
    markup("<TABLE"),
    markup("<A"),
    markup("<STYLE"),
    markup("<TITLE"),
    markup("<B"),
    markup("<BODY"),
    markup("<BR"),
    markup("<P"),
    markup("<!--"),
    masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"),
    prefix("%PDF-", "application/pdf"),
    prefix("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"),
    prefix("\x00\x00\x01\x00"sv, "image/x-icon"),
    prefix("\x00\x00\x02\x00"sv, "image/x-icon"),
    prefix("BM", "image/bmp"),
    prefix("GIF87a", "image/gif"),
    prefix("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
           "image/webp"),
    prefix("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    prefix("\xFF\xD8\xFF", "image/jpeg"),
    masked("FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"),
    masked("ID3", "\xFF\xFF\xFF", false, "audio/mpeg"),
    masked("OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"),
    masked("MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"),
    {Kind::mp4, {}, {}, false, "video/mp4"},
    prefix("\x1A\x45\xDF\xA3", "video/webm"),
    // Embedded OpenType: the magic "LP" sits at offset 34, after the header's sizes.
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           false, "application/vnd.ms-fontobject"),
    prefix("\x00\x01\x00\x00"sv, "font/ttf"),
    prefix("OTTO", "font/otf"),
    prefix("ttcf", "font/collection"),
    prefix("wOFF", "font/woff"),
    prefix("wOF2", "font/woff2"),
    prefix("\x1F\x8B\x08", "application/x-gzip"),
    prefix("PK\x03\x04", "application/zip"),
    prefix("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    prefix("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    prefix("\x00" "asm"sv, "application/wasm"),
    {Kind::text, {}, {}, true, "text/plain; charset=utf-8"},
}};

// Every masked row carries one mask byte per pattern byte.
constexpr bool masksFit() {
  for (const auto& s : signatures)
    if (s.kind == Kind::masked && s.mask.size() != s.pattern.size()) return false;
  return true;
}
static_assert(masksFit(), "a masked signature's mask differs in length from its pattern");

bool matchMarkup(std::string_view tag, Bytes data) {
  // One byte beyond the tag must be present: it must end the tag name.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t p = static_cast<uint8_t>(tag[i]);
    uint8_t d = data[i];
    if (p >= 'A' && p <= 'Z') d &= 0xDF;  // either letter case
    if (d != p) return false;
  }
  uint8_t next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool matchMasked(const Signature& s, Bytes data) {
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i)
    if ((data[i] & static_cast<uint8_t>(s.mask[i])) != static_cast<uint8_t>(s.pattern[i])) return false;
  return true;
}

bool matchPrefix(std::string_view pattern, Bytes data) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (data[i] != static_cast<uint8_t>(pattern[i])) return false;
  return true;
}

// ISO base media file (WHATWG 6.2.1): an "ftyp" box whose major brand or one
// of whose compatible brands starts with "mp4". Offset 12 holds the minor
// version, not a brand, so it is skipped.
bool matchMp4(Bytes data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data[4] != 'f' || data[5] != 't' || data[6] != 'y' || data[7] != 'p') return false;
  for (uint32_t off = 8; off < boxSize; off += 4) {
    if (off == 12) continue;
    if (data[off] == 'm' && data[off + 1] == 'p' && data[off + 2] == '4') return true;
  }
  return false;
}

bool matchText(Bytes data) {
  for (uint8_t b : data)
    if (isBinaryByte(b)) return false;
  return true;
}

}  // namespace

std::string_view sniffType(std::span<const uint8_t> data) {
  if (data.size() > sniffBytes) data = data.first(sniffBytes);
  size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() && isSniffSpace(data[firstNonSpace])) ++firstNonSpace;
  const Bytes trimmed = data.subspan(firstNonSpace);

  for (const Signature& s : signatures) {
    const Bytes from = s.skipsSpace ? trimmed : data;
    bool matched = false;
    switch (s.kind) {
      case Kind::markup: matched = matchMarkup(s.pattern, from); break;
      case Kind::masked: matched = matchMasked(s, from); break;
      case Kind::prefix: matched = matchPrefix(s.pattern, from); break;
      case Kind::mp4: matched = matchMp4(from); break;
      case Kind::text: matched = matchText(from); break;
    }
    if (matched) return s.type;
  }
  return "application/octet-stream";
}

}  // namespace lantrel
