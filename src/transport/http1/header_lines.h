// HeaderLines: the incremental parser of a header block (RFC 9112 section 5):
// field lines up to the first empty line, with obsolete line folding.
// Used for the request head and for the trailer block of a chunked body.
// Pure code over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "transport/header_map.h"

namespace lantrel {

class HeaderLines {
 public:
  enum class Status { done, needMore, malformed };

  // reset: the block starts at offset start of the input given to parse.
  void reset(size_t start);

  // parse: in holds the message received so far; the bytes seen by earlier
  // calls must be unchanged (the buffer may move or grow). Adds each
  // complete field to out and returns:
  //   done: the empty line was read; end() is the offset just past it;
  //   needMore: every complete field is added, call again with more bytes;
  //   malformed: a field line breaks the grammar.
  // The grammar: lines end at LF, a CR before the LF is dropped; a line that
  // begins with a blank or a tab continues the previous one (not allowed for
  // the first line) and is joined with one blank; each line is trimmed of
  // blanks and tabs and must hold ":"; the name before it is non-empty and
  // made of token characters or blanks (a name with a blank is stored as
  // received, for a later check to refuse); the value bytes exclude 0x00 to
  // 0x08, 0x0A to 0x1F and 0x7F; the value's leading blanks are dropped.
  Status parse(std::span<const uint8_t> in, HeaderMap& out);

  size_t end() const { return lineStart_; }

 private:
  bool addField(std::span<const uint8_t> in, HeaderMap& out);

  size_t lineStart_ = 0;  // start of the logical line being assembled
  size_t cur_ = 0;        // end of its last complete physical line
  size_t scan_ = 0;       // where the search for the next LF resumes
  bool first_ = true;
  std::string joined_;    // scratch for folded lines
};

// parseHeaderField: one complete logical line (already unfolded) into out;
// false when it breaks the grammar above.
bool parseHeaderField(std::string_view line, HeaderMap& out);

}  // namespace lantrel
