#include "transport/http1/header_lines.h"

#include <cstring>

#include "transport/byte_reader.h"
#include "transport/http_syntax.h"

namespace lantrel {

namespace {

// findLf: offset of the first LF in in[from, end), or npos.
size_t findLf(std::span<const uint8_t> in, size_t from) {
  if (from >= in.size()) return std::string_view::npos;
  const void* p = std::memchr(in.data() + from, '\n', in.size() - from);
  return p ? static_cast<size_t>(static_cast<const uint8_t*>(p) - in.data()) : std::string_view::npos;
}

// physicalLine: the line [start, lf) without the CR before the LF.
std::string_view physicalLine(std::span<const uint8_t> in, size_t start, size_t lf) {
  std::string_view line = asText(in.subspan(start, lf - start));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool parseHeaderField(std::string_view line, HeaderMap& out) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = line.substr(0, colon);
  for (unsigned char c : name)
    if (!isTokenChar(c) && c != ' ') return false;
  std::string_view value = line.substr(colon + 1);
  if (!isFieldValue(value)) return false;
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  out.add(name, value);
  return true;
}

void HeaderLines::reset(size_t start) {
  lineStart_ = cur_ = scan_ = start;
  first_ = true;
}

bool HeaderLines::addField(std::span<const uint8_t> in, HeaderMap& out) {
  size_t lf = findLf(in, lineStart_);
  if (lf + 1 == cur_) return parseHeaderField(trimBlanks(physicalLine(in, lineStart_, lf)), out);
  // Obsolete line folding (RFC 9112 section 5.2): each piece is trimmed and
  // the pieces are joined with one blank.
  joined_.clear();
  size_t start = lineStart_;
  while (start < cur_) {
    lf = findLf(in, start);
    if (start != lineStart_) joined_.push_back(' ');
    joined_.append(trimBlanks(physicalLine(in, start, lf)));
    start = lf + 1;
  }
  return parseHeaderField(trimBlanks(joined_), out);
}

HeaderLines::Status HeaderLines::parse(std::span<const uint8_t> in, HeaderMap& out) {
  for (;;) {
    if (cur_ == lineStart_) {
      // The first physical line of a field, or the empty line.
      if (lineStart_ >= in.size()) return Status::needMore;
      if (first_ && isBlank(static_cast<char>(in[lineStart_]))) return Status::malformed;
      size_t lf = findLf(in, scan_);
      if (lf == std::string_view::npos) {
        scan_ = in.size();
        return Status::needMore;
      }
      cur_ = scan_ = lf + 1;
      if (physicalLine(in, lineStart_, lf).empty()) {
        lineStart_ = cur_;
        return Status::done;
      }
      continue;
    }
    // Whether the field goes on depends on the first byte of the next line.
    if (cur_ >= in.size()) return Status::needMore;
    if (isBlank(static_cast<char>(in[cur_]))) {
      size_t lf = findLf(in, scan_);
      if (lf == std::string_view::npos) {
        scan_ = in.size();
        return Status::needMore;
      }
      cur_ = scan_ = lf + 1;
      continue;
    }
    if (!addField(in, out)) return Status::malformed;
    lineStart_ = cur_;
    first_ = false;
  }
}

}  // namespace lantrel
