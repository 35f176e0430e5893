/*
 * Tests the Range header parser and its helper texts, the multipart/byteranges body writer, and
 * BlockSender's copying from files. parseRangeHeader turns a header and a file size into byte
 * ranges or an error. writeMultipartRanges then writes each range with its part headers through a
 * BlockSender, which hands the output to the underlying writer in blocks of at most bodyBlockSize.
 * The multipart tests compare the written body with a reference built here and with
 * multipartLength. The copy tests record each write's size and whether it was marked as continued.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publish/block_sender.h"
#include "publish/byte_ranges.h"
#include "publish/multipart.h"
#include "support/recording_writer.h"
#include "support/test_files.h"

namespace lantrel {
namespace {

using test::RecordingWriter;
using test::run;
using test::TempDir;

// Holds a header text and a file size, the expected error, and the expected ranges as {start,
// length} pairs.
struct RangeCase {
  const char* text;
  int64_t size;
  RangeError error;
  std::vector<ByteRange> ranges;
};

TEST(ParseRangeHeader, Table) {
  const auto malformed = RangeError::malformed;
  const auto noOverlap = RangeError::noOverlap;
  const auto ok = RangeError::none;
  // Range ends are clamped to the file: "bytes=900-5000" on 1000 bytes gives {900, 100}, and the
  // suffix "-500" gives the last 500 bytes, {500, 500}. An element that starts at or past the end
  // is dropped, and noOverlap comes only when nothing remains, as "bytes=1000-" against
  // "bytes=1000-1200, 0-9" shows. A malformed element fails the whole header, even after good
  // ones. Numbers may carry a sign, so in "0--0" the end -0 reads as 0, while "5--3" fails because
  // its end lies below its start.
  RangeCase cases[] = {
      {"", 1000, ok, {}},
      {"bytes=0-499", 1000, ok, {{0, 500}}},
      {"bytes=-500", 1000, ok, {{500, 500}}},
      {"bytes=-5000", 1000, ok, {{0, 1000}}},
      {"bytes=900-5000", 1000, ok, {{900, 100}}},
      {"bytes=990-", 1000, ok, {{990, 10}}},
      {"bytes=0-0,0-0", 1000, ok, {{0, 1}, {0, 1}}},  // neither merged nor sorted
      {"bytes=20-29,0-9", 1000, ok, {{20, 10}, {0, 10}}},
      {"bytes= 0-1 ,\t2-3 \r\n", 1000, ok, {{0, 2}, {2, 2}}},
      {"bytes=0 - 1", 1000, ok, {{0, 2}}},
      {"bytes=+5-+9", 1000, ok, {{5, 5}}},
      {"bytes=-+5", 1000, ok, {{995, 5}}},
      {"bytes=0--0", 1000, ok, {{0, 1}}},
      {"bytes=", 1000, ok, {}},
      {"bytes=,, ,", 1000, ok, {}},
      {"bytes=1000-", 1000, noOverlap, {}},
      {"bytes=1000-1200, 0-9", 1000, ok, {{0, 10}}},
      {"bytes=-0", 1000, noOverlap, {}},
      {"bytes=9223372036854775807-", 1000, noOverlap, {}},
      {"bytes=2000-garbage", 1000, noOverlap, {}},  // the second half is never read
      {"bytes=2000-garbage,0-0", 1000, ok, {{0, 1}}},
      {"bytes = 0-1", 1000, malformed, {}},
      {"Bytes=0-1", 1000, malformed, {}},
      {"items=0-1", 1000, malformed, {}},
      {"bytes=5", 1000, malformed, {}},
      {"bytes=5-4", 1000, malformed, {}},
      {"bytes=5--3", 1000, malformed, {}},
      {"bytes=-1-2", 1000, malformed, {}},
      {"bytes=--5", 1000, malformed, {}},
      {"bytes=-", 1000, malformed, {}},
      {"bytes=x-1", 1000, malformed, {}},
      {"bytes=0-1x", 1000, malformed, {}},
      {"bytes=0-99999999999999999999", 1000, malformed, {}},
      {"bytes=-9223372036854775808", 1000, malformed, {}},
      {"bytes=0-9223372036854775807", 1000, ok, {{0, 1000}}},
      {"bytes=0-0,garbage", 1000, malformed, {}},  // an error after good elements
      {"bytes=2000-,x", 1000, malformed, {}},
      {"bytes=0-", 0, noOverlap, {}},
      {"bytes=-5", 0, noOverlap, {}},
      {"bytes=0-", 1, ok, {{0, 1}}},
  };
  // At the limits, an end of INT64_MAX parses and is clamped to the size, but one more digit
  // overflows and is malformed. A suffix of 9223372036854775808, one past INT64_MAX, is malformed
  // too. On an empty file every range is noOverlap, even "0-". Empty text and "bytes=" with no
  // elements succeed with no ranges.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RangeParse p = parseRangeHeader(c.text, c.size);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.ranges, c.ranges);
  }
  EXPECT_EQ(rangeErrorText(RangeError::malformed), "invalid range");
  EXPECT_EQ(rangeErrorText(RangeError::noOverlap), "invalid range: failed to overlap");
}

TEST(ParseRangeHeader, LinesAndSums) {
  // The lines show an inclusive end: start 999 with length 1 gives 999-999.
  EXPECT_EQ(rangeLine({0, 500}, 1000), "bytes 0-499/1000");
  EXPECT_EQ(rangeLine({999, 1}, 1000), "bytes 999-999/1000");
  EXPECT_EQ(unsatisfiedRangeLine(1000), "bytes */1000");
  std::vector<ByteRange> twoOpen = {{0, 1000}, {0, 1000}};
  // The lengths are summed and compared with the size: 1000 + 1000 exceeds 1000, but 500 + 500
  // does not. Three lengths of INT64_MAX overflow a 64-bit sum, and the result is still true.
  EXPECT_TRUE(rangesExceedSize(twoOpen, 1000));
  std::vector<ByteRange> exact = {{0, 500}, {0, 500}};
  EXPECT_FALSE(rangesExceedSize(exact, 1000));
  std::vector<ByteRange> huge = {{0, INT64_MAX}, {0, INT64_MAX}, {0, INT64_MAX}};
  EXPECT_TRUE(rangesExceedSize(huge, INT64_MAX));
}

// A writer that remembers the size of every write, to show the body moves
// in blocks.
struct BlockRecorder : RecordingWriter {
  // largest keeps the biggest single write and writes counts the calls, so block packing can be
  // checked.
  size_t largest = 0;
  int writes = 0;
  // Overriding write hides the base class's other write overloads, and the using declaration
  // brings them back.
  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override {
    largest = std::max(largest, data.size());
    ++writes;
    co_return co_await RecordingWriter::write(data);
  }
  using RecordingWriter::write;
};

// Because of the added i / 26 term, a letter depends on more than i mod 26: offset 0 gives 'a'
// while offset 26 gives (182 + 1) % 26 = 1, 'b'. A slice taken from the wrong place therefore
// shows up.
std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Builds the expected body independently. Each part has a boundary line, with a CRLF before it
// after the first part, then Content-Range with an inclusive end and the total size, then
// Content-Type and a blank line, then the slice. A closing boundary with trailing dashes ends the
// body. An empty type still writes a Content-Type line.
std::string expectedMultipart(const std::string& file, const std::vector<ByteRange>& ranges, const std::string& type,
                              const std::string& boundary) {
  std::string out;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    out += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    out += "Content-Range: bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(file.size()) + "\r\n";
    out += "Content-Type: " + type + "\r\n\r\n";
    out += file.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length));
  }
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

TEST(Multipart, LengthMatchesBytesWritten) {
  TempDir dir;
  // A real boundary must be exactly boundaryLength lower-case hex digits.
  const std::string boundary = *drawBoundary(secureRandom);
  ASSERT_EQ(boundary.size(), boundaryLength);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    size_t fileSize;
    std::vector<ByteRange> ranges;
    std::string type;
  } cases[] = {
      {1000, {{0, 10}, {20, 10}}, "text/plain; charset=utf-8"},
      {2, {{0, 1}, {1, 1}}, "application/octet-stream"},
      {1000, {{999, 1}, {0, 1}, {500, 1}}, ""},
      {123456, {{0, 40000}, {100000, 23456}, {7, 9}}, "image/png"},
      {123456, {{99999, 1}, {9, 100000}}, "multipart/x; a=" + std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileSize);
    std::string file = patternBytes(c.fileSize);
    int fd = ::open(dir.write("f", file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    BlockRecorder w;
    // The result is true only if both the multipart write and finish succeed.
    bool done = run([&]() -> asio::awaitable<bool> {
      BlockSender sender(w);
      bool ok = co_await writeMultipartRanges(c.ranges, c.type, static_cast<int64_t>(c.fileSize), boundary, fd, sender);
      co_return ok && co_await sender.finish();
    }());
    ::close(fd);
    EXPECT_TRUE(done);
    EXPECT_EQ(w.body(), expectedMultipart(file, c.ranges, c.type, boundary));
    EXPECT_EQ(static_cast<int64_t>(w.body().size()),
              multipartLength(c.ranges, c.type, static_cast<int64_t>(c.fileSize)));
    EXPECT_LE(w.largest, bodyBlockSize);
    // Every write is at most one block, and the number of writes is the fewest blocks that can
    // hold the body: a body of 2.5 blocks takes 3. Part headers are therefore packed together with
    // the data, not written separately.
    EXPECT_EQ(w.writes, static_cast<int>((w.body().size() + bodyBlockSize - 1) / bodyBlockSize));
  }
  std::vector<ByteRange> example = {{0, 10}, {20, 10}};
  // The fixed text comes to 188 octets: part headers of 31 + 43 and 33 + 43, two 10-byte slices,
  // and the "--" and CRLF pieces. 188 plus three boundary copies of 60 characters each gives 368.
  EXPECT_EQ(multipartLength(example, "text/plain; charset=utf-8", 1000), 368);
}

// A file copy writes its blocks as continued while more of the file
// follows them, so the connection may send two together; the block that
// ends the copy is a plain write, which sends whatever was held back. With
// and without the sniffing read ahead of the first block, and through
// copyFromFileAtOnce, which must take exactly the copies that end inside
// the block and leave the writes as they were.
TEST(CopyFromFile, BlocksAreContinuedWhileMoreOfTheFileFollows) {
  struct Recorder : RecordingWriter {
    std::vector<std::pair<size_t, bool>> writes;  // size, continued
    asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override {
      writes.emplace_back(data.size(), false);
      co_return co_await RecordingWriter::write(data);
    }
    asio::awaitable<Result<size_t>> writeContinued(std::span<const uint8_t> data) override {
      writes.emplace_back(data.size(), true);
      co_return co_await RecordingWriter::write(data);
    }
    using RecordingWriter::write;
  };
  using Writes = std::vector<std::pair<size_t, bool>>;
  const size_t b = bodyBlockSize;
  // A file of exactly b bytes is one full block that ends the copy, so it is a plain write. A file
  // of b + 1 bytes splits into a continued full block and a plain 1-byte write.
  struct Case {
    size_t size;
    Writes writes;
  } cases[] = {
      {10, {{10, false}}},
      {b - 1, {{b - 1, false}}},
      {b, {{b, false}}},
      {b + 1, {{b, true}, {1, false}}},
      {3 * b, {{b, true}, {b, true}, {b, false}}},
      {100000, {{b, true}, {b, true}, {b, true}, {100000 - 3 * b, false}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    for (bool readAhead : {false, true}) {
      for (bool atOnce : {false, true}) {
        SCOPED_TRACE(std::to_string(c.size) + (readAhead ? " read ahead" : "") + (atOnce ? " at once" : ""));
        const std::string file = patternBytes(c.size);
        int fd = ::open(dir.write("f", file).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Recorder w;
        bool taken = false;
        bool ok = run([&]() -> asio::awaitable<bool> {
          BlockSender sender(w);
          // The read-ahead result is ignored; the writes must still come out as listed, whether or
          // not the first block was read ahead.
          if (readAhead) (void)sender.readAhead(fd, b);
          const auto count = static_cast<int64_t>(c.size);
          bool copied = false;
          // The return value says whether copyFromFileAtOnce took the copy, and copied says
          // whether the copy succeeded. When it was not taken, the awaited copyFromFile runs
          // instead.
          taken = atOnce && sender.copyFromFileAtOnce(fd, 0, count, copied);
          if (!taken) copied = co_await sender.copyFromFile(fd, 0, count);
          co_return copied && co_await sender.finish();
        }());
        ::close(fd);
        EXPECT_TRUE(ok);
        // Only files smaller than one block are taken at once. A file of exactly b bytes is not
        // taken, though it would fill the block.
        EXPECT_EQ(taken, atOnce && c.size < b);
        EXPECT_EQ(w.body(), file);
        EXPECT_EQ(w.writes, c.writes);
      }
    }
  }
}

// The file shrank after its size was taken: the copy fails, and what was
// read is still written, wherever the end falls in the blocks read
// together.
TEST(CopyFromFile, AShortFileEndsTheCopyWithWhatItHad) {
  const size_t b = bodyBlockSize;
  const size_t sizes[] = {0, 1000, b, b + 1000, 2 * b, 2 * b + 1000};
  TempDir dir;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string file = patternBytes(size);
    int fd = ::open(dir.write("f", file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    RecordingWriter w;
    bool copied = true;
    bool finished = run([&]() -> asio::awaitable<bool> {
      BlockSender sender(w);
      // Three blocks are asked for from files of at most 2b + 1000 bytes, so every copy runs out
      // early. The empty file fails with nothing written.
      copied = co_await sender.copyFromFile(fd, 0, static_cast<int64_t>(3 * b));
      co_return co_await sender.finish();
    }());
    ::close(fd);
    EXPECT_FALSE(copied);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(w.body() == file) << w.body().size() << " octets";
  }
}

TEST(Multipart, StopsAtShortFileAndFailedWrite) {
  TempDir dir;
  // A fixed boundary keeps the expected body reproducible without a random source.
  const std::string boundary(boundaryLength, 'b');
  std::string file = patternBytes(100000);
  std::vector<ByteRange> ranges = {{0, 50000}, {60000, 40000}};

  // The file shrank after its size was taken: the body ends early.
  int fd = ::open(dir.write("f", file.substr(0, 70000)).c_str(), O_RDONLY | O_CLOEXEC);
  RecordingWriter shortWriter;
  bool ok = run([&]() -> asio::awaitable<bool> {
    BlockSender sender(shortWriter);
    bool r = co_await writeMultipartRanges(ranges, "a/b", 100000, boundary, fd, sender);
    (void)co_await sender.finish();
    co_return r;
  }());
  ::close(fd);
  EXPECT_FALSE(ok);
  std::string full = expectedMultipart(file, ranges, "a/b", boundary);
  EXPECT_LT(shortWriter.body().size(), full.size());
  // What was written must be an exact prefix of the full body.
  EXPECT_EQ(full.compare(0, shortWriter.body().size(), shortWriter.body()), 0);

  // A write that fails stops production at once.
  fd = ::open(dir.write("g", file).c_str(), O_RDONLY | O_CLOEXEC);
  RecordingWriter failing;
  failing.failWritesAfter = 40000;
  ok = run([&]() -> asio::awaitable<bool> {
    BlockSender sender(failing);
    co_return co_await writeMultipartRanges(ranges, "a/b", 100000, boundary, fd, sender);
  }());
  EXPECT_FALSE(ok);
  // Exactly one block reaches the recorded body, so nothing after the first failed write is
  // written.
  EXPECT_EQ(failing.body().size(), bodyBlockSize);
  ::close(fd);
}

TEST(Multipart, BoundaryFromRandomSource) {
  // Byte i is i * 9 cut to 8 bits, and the boundary is those bytes in lower-case hex: 0, 9, 18 and
  // 27 become 00, 09, 12 and 1b, and byte 29, 261, wraps to 05.
  auto fixed = [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 9);
    return true;
  };
  auto failing = [](std::span<uint8_t>) { return false; };
  EXPECT_EQ(*drawBoundary(fixed), "0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc05");
  // When the random source fails, drawBoundary returns no value.
  EXPECT_FALSE(drawBoundary(failing).has_value());
  EXPECT_NE(*drawBoundary(secureRandom), *drawBoundary(secureRandom));
}

}  // namespace
}  // namespace lantrel
