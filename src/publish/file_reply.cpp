#include "publish/file_reply.h"

#include <algorithm>
#include <string>
#include <vector>

#include "publish/byte_ranges.h"
#include "publish/content_type.h"
#include "publish/preconditions.h"
#include "publish/reply_forms.h"
#include "transport/decimal_text.h"
#include "transport/sniff.h"

namespace lantrel {

asio::awaitable<void> fileReply(ReplyWriter& w, const Request& r, std::string_view name, Timestamp modified,
                                int64_t size, int fd, RandomFill random) {
  stampLastModified(w, modified);

  Preconditions pre = evaluatePreconditions(r, modified, w);
  if (pre.done) co_return;

  // A body that starts at the file's start takes its first block from the
  // bytes the sniffing read (when there is sniffing).
  BlockSender sender(w);
  const bool head = r.method == "HEAD";
  const int64_t ahead = std::min<int64_t>(size, head ? static_cast<int64_t>(sniffBytes) : bodyBlockSize);
  std::string_view type = fileContentType(name, fd, sender, static_cast<size_t>(ahead));
  HeaderMap& h = w.headers();
  h.set("Content-Type", type);

  int status = 200;
  int64_t count = size;
  std::vector<ByteRange> ranges;
  std::string boundary;

  RangeParse parsed = parseRangeHeader(pre.effectiveRange, size);
  if (parsed.error == RangeError::malformed) {
    co_await fileErrorReply(w, rangeErrorText(parsed.error), 416);
    co_return;
  }
  if (parsed.error == RangeError::noOverlap && size != 0) {
    h.set("Content-Range", unsatisfiedRangeLine(size));
    co_await fileErrorReply(w, rangeErrorText(parsed.error), 416);
    co_return;
  }
  // Ranges adding up to more than the file would let a client make the reply
  // larger than the file itself; such requests get the plain whole file.
  if (!rangesExceedSize(parsed.ranges, size)) ranges = std::move(parsed.ranges);

  int64_t offset = 0;
  if (ranges.size() == 1) {
    const ByteRange& one = ranges.front();
    offset = one.start;
    h.set("Content-Range", rangeLine(one, size));
    status = 206;
    count = one.length;
  } else if (ranges.size() > 1) {
    auto drawn = drawBoundary(random);
    if (!drawn) {
      co_await fileErrorReply(w, "500 Internal Server Error", 500);
      co_return;
    }
    boundary = std::move(*drawn);
    count = multipartLength(ranges, type, size);
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    status = 206;
  }

  h.set("Accept-Ranges", "bytes");
  h.set("Content-Length", decimalText(count).view());
  w.writeStatus(status);
  if (head) co_return;

  if (ranges.size() > 1) (void)co_await writeMultipartRanges(ranges, type, size, boundary, fd, sender);
  else if (bool ok; !sender.copyFromFileAtOnce(fd, offset, count, ok))
    (void)co_await sender.copyFromFile(fd, offset, count);
  // A small file's body has not left the sender yet, and usually fits the
  // writer's buffer.
  if (bool ok; !sender.finishAtOnce(ok)) (void)co_await sender.finish();
}

}  // namespace lantrel
