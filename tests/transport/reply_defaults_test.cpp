// The reply defaults both writers add, one table: each row names the facts
// and the handler headers, and what is added.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/reply_defaults.h"

namespace lantrel {
namespace {

// One row: a name, then the reply facts, first written bytes and handler headers passed in, then
// the expected bodyAllowed, length, contentType and date; a length of -1 and an empty type mean
// none is added.
struct Row {
  const char* name;
  int status;
  bool head, complete, lengthDeclared, transferCoded;
  std::string first;
  std::vector<std::pair<std::string, std::string>> headers;
  bool bodyAllowed;
  int64_t length;
  std::string_view contentType;
  bool date;
};

// A length comes only from a complete body with no declared length or transfer coding, and for
// HEAD only when bytes were written. A handler Content-Type, even empty, stops sniffing, as does a
// non-empty Content-Encoding. 1xx, 204 and 304 allow no body and get only Date, while 205 still
// allows one.
TEST(ReplyDefaults, Table) {
  const std::string html = "<!DOCTYPE html><p>hi";
  // The html body is 20 bytes, which is the length the first row expects.
  const std::string_view text = "text/plain; charset=utf-8";
  const bool T = true, F = false;
  // clang-format off
  const Row rows[] = {
      // name                                     status head done len te first    headers                    allowed length type        date
      {"complete body: length, type and date",       200, F, T, F, F, html,    {},                          T, 20, "text/html; charset=utf-8", T},
      {"empty complete body: length 0, no type",     200, F, T, F, F, "",      {},                          T,  0, "",   T},
      {"not complete: no length, still sniffed",     200, F, F, F, F, "hello", {},                          T, -1, text, T},
      {"declared length is kept",                    200, F, T, T, F, "hello", {},                          T, -1, text, T},
      {"transfer coding: no length, no sniffing",    200, F, T, F, T, "hello", {},                          T, -1, "",   T},
      {"HEAD with nothing written: no length",       200, T, T, F, F, "",      {},                          T, -1, "",   T},
      {"HEAD with bytes written: their length",      200, T, T, F, F, "hello", {},                          T,  5, text, T},
      {"handler type stays",                         200, F, T, F, F, "hello", {{"Content-Type", "a/b"}},   T,  5, "",   T},
      {"empty handler type counts as set",           200, F, T, F, F, "hello", {{"Content-Type", ""}},      T,  5, "",   T},
      {"encoded bytes are not sniffed",              200, F, T, F, F, "hello", {{"Content-Encoding", "br"}}, T, 5, "",   T},
      {"empty encoding does not stop sniffing",      200, F, T, F, F, "hello", {{"Content-Encoding", ""}},  T,  5, text, T},
      {"handler date stays",                         200, F, T, F, F, "hello", {{"Date", "x"}},             T,  5, text, F},
      {"binary bytes get their sniffed type",        200, F, T, F, F, "\x1f\x8b\x08", {},                  T,  3, "application/x-gzip", T},
      {"205 allows a body",                          205, F, T, F, F, "",      {},                          T,  0, "",   T},
      {"103 allows no body",                         103, F, T, F, F, "",      {},                          F, -1, "",   T},
      {"199 allows no body",                         199, F, T, F, F, "",      {},                          F, -1, "",   T},
      {"204 allows no body",                         204, F, T, F, F, "",      {},                          F, -1, "",   T},
      {"304 allows no body, nothing sniffed",        304, F, T, F, F, "hello", {},                          F, -1, "",   T},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HeaderMap h;
    for (const auto& [k, v] : r.headers) h.add(k, v);
    // The first bytes are viewed in place as unsigned bytes, with no copy.
    const std::span<const uint8_t> first(reinterpret_cast<const uint8_t*>(r.first.data()), r.first.size());
    // Each row's facts go in by designated field, together with the headers the handler set.
    const ReplyDefaults d = replyDefaults({.status = r.status,
                                           .head = r.head,
                                           .complete = r.complete,
                                           .lengthDeclared = r.lengthDeclared,
                                           .transferCoded = r.transferCoded,
                                           .first = first},
                                          h);
    // All four results are checked for every row, so a row fails on any one of them.
    EXPECT_EQ(d.bodyAllowed, r.bodyAllowed);
    EXPECT_EQ(d.length, r.length);
    EXPECT_EQ(d.contentType, r.contentType);
    EXPECT_EQ(d.date, r.date);
  }
}

}  // namespace
}  // namespace lantrel
