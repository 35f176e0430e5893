// The HTTP/1.x reply writer over a real loopback connection: lengths and
// chunking, HTTP/1.0, HEAD, bodiless statuses, header order and hygiene,
// the close decisions and the log lines.
#include <gtest/gtest.h>

#include <mutex>

#include "http1_fixture.h"
#include "transport/byte_reader.h"
#include "transport/sniff.h"

namespace lantrel {
namespace {

using test::Client;
using test::exchange;
using test::fixedDate;
using test::Http1Server;
using test::LambdaHandler;

// Every reply carries this Date line, since each test server uses the fixed clock.
const std::string D = fixedDate;

// Handlers run on the server thread and the test reads notes on its own, so both sides take this
// lock.
std::mutex notesMu;
std::vector<std::string> notes;  // what handlers saw of their writes
void note(std::string s) {
  std::lock_guard lock(notesMu);
  notes.push_back(std::move(s));
}
// Returns the collected notes and empties the list for the next test.
std::vector<std::string> takeNotes() {
  std::lock_guard lock(notesMu);
  return std::exchange(notes, {});
}

// One handler for every case, choosing its behaviour by request target; a target it does not know
// writes nothing, which gives an empty 200.
asio::awaitable<void> replies(ReplyWriter& w, Request& r) {
  const std::string& t = r.target;
  auto& h = w.headers();
  // The cases expect 2048 bytes to get a Content-Length and 2049 to be chunked, so a complete body
  // of up to 2048 bytes is sized before anything is sent.
  if (t == "/2048" || t == "/2049") {
    h.set("Content-Type", "text/plain");
    (void)co_await w.write(std::string(t == "/2048" ? 2048 : 2049, 'a'));
  } else if (t == "/pieces") {
    // 1,000 then 1,500 bytes: the second overflows the reply buffer.
    h.set("Content-Type", "text/plain");
    (void)co_await w.write(std::string(1000, 'a'));
    (void)co_await w.write(std::string(1500, 'b'));
  } else if (t == "/nothing") {
  } else if (t == "/299") {
    // No phrase is known for 299, so the reply line reads "status code 299".
    w.writeStatus(299);
  } else if (t == "/304") {
    // Type, length and chunked coding are all set, yet the 304 reply keeps only Etag and the Date.
    h.set("Content-Type", "text/plain");
    h.set("Content-Length", "10");
    h.set("Transfer-Encoding", "chunked");
    h.set("Etag", "\"x\"");
    w.writeStatus(304);
  } else if (t == "/204") {
    h.set("Content-Length", "3");
    w.writeStatus(204);
    // A 204 allows no body: this write fails with the note "does not allow body", and the declared
    // length is dropped from the head.
    auto r2 = co_await w.write("abc");
    note(r2 ? "written" : r2.error().message);
  } else if (t == "/sorted") {
    h.set("X-B", "2");
    // Sent as "A-Z": names are written in canonical case and sorted, and both X-B values keep
    // their order.
    h.set("a-z", "1");
    h.add("X-B", "3");
    h.set("Content-Type", "text/plain");
    // CR and LF become spaces and the ends are trimmed, so the value goes out as "one  Injected:
    // two" with two spaces, and no extra header line appears.
    h.set("X-Split", " one\r\nInjected: two\n ");
    // A name with a space is left out of the reply.
    h.set("Bad Name", "dropped");
    (void)co_await w.write("ok");
  } else if (t == "/flush") {
    // The flush commits the head before any byte is known, so even "hi" goes out chunked.
    h.set("Content-Type", "text/plain");
    (void)co_await w.flush();
    (void)co_await w.write("hi");
  } else if (t == "/short") {
    // Ten bytes declared but five written: the reply ends short and the server closes the
    // connection.
    h.set("Content-Length", "10");
    h.set("Content-Type", "text/plain");
    (void)co_await w.write("12345");
  } else if (t == "/over") {
    h.set("Content-Length", "3");
    h.set("Content-Type", "text/plain");
    // Five bytes against a length of 3 is refused whole, so no byte of "hello" reaches the client.
    auto r1 = co_await w.write("hello");
    note(r1 ? "written" : r1.error().message);
    auto r2 = co_await w.write("abc");
    note(r2 ? "written" : r2.error().message);
  } else if (t == "/close") {
    // The handler's Connection: close is kept in the head and the server closes after the reply.
    h.set("Connection", "close");
    h.set("Content-Type", "text/plain");
    (void)co_await w.write("bye");
  } else if (t == "/badlen") {
    // "1x" cannot be used: it is logged and replaced by the counted length, 3.
    h.set("Content-Length", "1x");
    h.set("Content-Type", "text/plain");
    (void)co_await w.write("abc");
  } else if (t == "/identity") {
    // With identity coding there is no length or chunking, so the reply adds Connection: close and
    // the body ends when the connection does.
    h.set("Transfer-Encoding", "identity");
    h.set("Content-Type", "text/plain");
    (void)co_await w.write("abc");
  } else if (t == "/both") {
    // A coding together with a length: the length is dropped with a log line, and chunked is added
    // after the handler's gzip.
    h.set("Transfer-Encoding", "gzip");
    h.set("Content-Length", "3");
    h.set("Content-Type", "application/gzip");
    (void)co_await w.write("abc");
  } else if (t == "/sniff") {
    (void)co_await w.write("<html><body>hi</body></html>");
  } else if (t == "/encoded") {
    // A set Content-Encoding means no type is sniffed from the body.
    h.set("Content-Encoding", "gzip");
    (void)co_await w.write("abc");
  } else if (t == "/twice") {
    // The second call is ignored, and the log names it as superfluous, with the handler's routine,
    // file and line.
    w.writeStatus(201);
    w.writeStatus(202);
  } else if (t == "/late") {
    w.writeStatus(404);
    // Set after the status was committed, so X-Late is not sent; the type is still sniffed from
    // "late".
    h.set("X-Late", "1");
    (void)co_await w.write("late");
  } else if (t == "/big") {
    h.set("Content-Type", "text/plain");
    std::string block(32768, 'z');
    // Each 32768-byte write goes out as its own chunk, three in all.
    for (int i = 0; i < 3; ++i) (void)co_await w.write(block);
  } else if (t == "/sized") {
    h.set("Content-Type", "text/plain");
    // The declared 70000 equals two writes of 35000, so the body streams under that length without
    // chunking.
    h.set("Content-Length", "70000");
    std::string block(35000, 'q');
    (void)co_await w.write(block);
    (void)co_await w.write(block);
  } else if (t == "/five") {
    h.set("Content-Type", "text/plain");
    (void)co_await w.write("12345");
  } else if (t == "/keep") {
    h.set("Connection", "keep-alive");
    h.set("Content-Type", "text/plain");
    (void)co_await w.write("k");
  }
}

LambdaHandler handler(replies);

// Formats one chunk with its size in hex: chunk(2049, 'a') is "801\r\n" followed by 2049 'a' and
// "\r\n".
std::string chunk(size_t n, char c) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", n);
  return std::string(size) + "\r\n" + std::string(n, c) + "\r\n";
}

struct Case {
  const char* name;
  std::string request;
  std::string reply;
  // When set, the whole reply is read until the server closes; when not, the connection must stay
  // open for a second request.
  bool closes = false;  // the server closes after the reply by itself
};

TEST(Http1Reply, Framing) {
  Http1Server server(handler);
  auto get = [](const std::string& target, const std::string& version = "HTTP/1.1", const std::string& extra = "") {
    return "GET " + target + " " + version + "\r\nHost: h\r\n" + extra + "\r\n";
  };
  const std::string T = "Content-Type: text/plain\r\n";
  // For /pieces, 1000 'a' plus the first 1048 'b' fill the 2048-byte buffer, which goes out as
  // chunk 0x800; the last 452 'b' follow in their own chunk.
  const Case cases[] = {
      {"2048 bytes get a length", get("/2048"), "HTTP/1.1 200 OK\r\n" + T + D + "Content-Length: 2048\r\n\r\n" + std::string(2048, 'a')},
      {"2049 bytes are chunked", get("/2049"), "HTTP/1.1 200 OK\r\n" + T + D + "Transfer-Encoding: chunked\r\n\r\n" + chunk(2049, 'a') + "0\r\n\r\n"},
      {"2049 bytes on 1.0 end with the connection", get("/2049", "HTTP/1.0", "Connection: keep-alive\r\n"), "HTTP/1.0 200 OK\r\n" + T + D + "\r\n" + std::string(2049, 'a'), true},
      {"a full reply buffer goes out as one chunk", get("/pieces"), "HTTP/1.1 200 OK\r\n" + T + D + "Transfer-Encoding: chunked\r\n\r\n" + "800\r\n" + std::string(1000, 'a') + std::string(1048, 'b') + "\r\n" + chunk(452, 'b') + "0\r\n\r\n"},
      {"nothing written", get("/nothing"), "HTTP/1.1 200 OK\r\n" + D + "Content-Length: 0\r\n\r\n"},
      {"HEAD with nothing written", "HEAD /nothing HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\n" + D + "\r\n"},
      {"HEAD counts the bytes", "HEAD /five HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\n" + T + D + "Content-Length: 5\r\n\r\n"},
      {"HEAD of a long body", "HEAD /2049 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\n" + T + D + "\r\n"},
      {"a code without a phrase", get("/299"), "HTTP/1.1 299 status code 299\r\n" + D + "Content-Length: 0\r\n\r\n"},
      {"304 drops type and framing", get("/304"), "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\n" + D + "\r\n"},
      {"204 drops framing", get("/204"), "HTTP/1.1 204 No Content\r\n" + D + "\r\n"},
      {"sorted and cleaned headers", get("/sorted"), "HTTP/1.1 200 OK\r\nA-Z: 1\r\n" + T + "X-B: 2\r\nX-B: 3\r\nX-Split: one  Injected: two\r\n" + D + "Content-Length: 2\r\n\r\nok"},
      {"flush before writing", get("/flush"), "HTTP/1.1 200 OK\r\n" + T + D + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
      {"a short body closes", get("/short"), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + T + D + "\r\n12345", true},
      // The refused write still counts, so the later one is refused too and
      // the reply ends short.
      {"an overlong write fails and closes", get("/over"), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + T + D + "\r\n", true},
      {"handler Connection: close", get("/close"), "HTTP/1.1 200 OK\r\nConnection: close\r\n" + T + D + "Content-Length: 3\r\n\r\nbye", true},
      {"unusable handler length", get("/badlen"), "HTTP/1.1 200 OK\r\n" + T + D + "Content-Length: 3\r\n\r\nabc"},
      {"identity coding ends with the connection", get("/identity"), "HTTP/1.1 200 OK\r\n" + T + D + "Connection: close\r\n\r\nabc", true},
      {"a coding and a length", get("/both"), "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nTransfer-Encoding: gzip\r\n" + D + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"sniffed type", get("/sniff"), "HTTP/1.1 200 OK\r\n" + D + "Content-Length: 28\r\nContent-Type: " + std::string(sniffType(asBytes("<html><body>hi</body></html>"))) + "\r\n\r\n<html><body>hi</body></html>"},
      {"no sniffing of encoded bytes", get("/encoded"), "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + D + "Content-Length: 3\r\n\r\nabc"},
      {"only the first status counts", get("/twice"), "HTTP/1.1 201 Created\r\n" + D + "Content-Length: 0\r\n\r\n"},
      {"headers after the commit are ignored", get("/late"), "HTTP/1.1 404 Not Found\r\n" + D + "Content-Length: 4\r\nContent-Type: " + std::string(sniffType(asBytes("late"))) + "\r\n\r\nlate"},
      {"large blocks stream chunked", get("/big"), "HTTP/1.1 200 OK\r\n" + T + D + "Transfer-Encoding: chunked\r\n\r\n" + chunk(32768, 'z') + chunk(32768, 'z') + chunk(32768, 'z') + "0\r\n\r\n"},
      {"large blocks with a length", get("/sized"), "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n" + T + D + "\r\n" + std::string(70000, 'q')},
      {"1.0 keep-alive gets it back", get("/five", "HTTP/1.0", "Connection: keep-alive\r\n"), "HTTP/1.0 200 OK\r\n" + T + D + "Content-Length: 5\r\nConnection: keep-alive\r\n\r\n12345"},
      {"1.0 without keep-alive closes", get("/five", "HTTP/1.0"), "HTTP/1.0 200 OK\r\n" + T + D + "Content-Length: 5\r\n\r\n12345", true},
      {"1.0 with a handler Connection value", get("/keep", "HTTP/1.0", "Connection: keep-alive\r\n"), "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n" + T + D + "Content-Length: 1\r\n\r\nk"},
      {"1.0 close drops the handler's Connection", get("/keep", "HTTP/1.0"), "HTTP/1.0 200 OK\r\n" + T + D + "Content-Length: 1\r\n\r\nk", true},
      {"the client's close", get("/five", "HTTP/1.1", "Connection: close\r\n"), "HTTP/1.1 200 OK\r\n" + T + D + "Content-Length: 5\r\nConnection: close\r\n\r\n12345", true},
  };
  // The log is captured across all cases and checked once they are done.
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(c.request);
    if (c.closes) {
      // Reading until close fails the case if any byte follows the expected reply.
      EXPECT_EQ(client.readAll(), c.reply);
      continue;
    }
    // Reading exactly the expected size and then a second reply shows the connection stayed open
    // and nothing extra was sent in between.
    EXPECT_EQ(client.readExactly(c.reply.size()), c.reply);
    // Still open: a second request is answered.
    client.send(get("/nothing"));
    EXPECT_EQ(client.readReply(), "HTTP/1.1 200 OK\r\n" + D + "Content-Length: 0\r\n\r\n");
  }
  // One note from /204 and two from /over, in case order.
  EXPECT_EQ(takeNotes(), (std::vector<std::string>{
                             "http: request method or response status code does not allow body",
                             "http: wrote more than the declared Content-Length",
                             "http: wrote more than the declared Content-Length",
                         }));
  std::string text = log.text();
  EXPECT_NE(text.find(" http: invalid Content-Length of \"1x\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" http: WriteHeader called with both Transfer-Encoding of \"gzip\" and a Content-Length of 3\n"),
            std::string::npos)
      << text;
  // The superfluous call names the handler's routine, file and line.
  EXPECT_NE(text.find(" http: superfluous response.WriteHeader call from "), std::string::npos) << text;
  // The handler's routine name and this file's name must appear in the superfluous-call line.
  EXPECT_NE(text.find("replies"), std::string::npos) << text;
  EXPECT_NE(text.find("(reply_test.cpp:"), std::string::npos) << text;
}

TEST(Http1Reply, WriteFailureCancelsTheRequest) {
  // The client goes away while a large reply streams: the handler's writes
  // start failing and its request is cancelled.
  std::mutex mu;
  std::string outcome;
  LambdaHandler streaming([&](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    // 2000 blocks of 64 KiB is far more than the loopback buffers hold, so the handler is still
    // writing when the client leaves.
    std::string block(65536, 'x');
    for (int i = 0; i < 2000; ++i) {
      auto n = co_await w.write(block);
      if (!n) {
        std::lock_guard lock(mu);
        // Records whether the request's cancellation had fired by the time a write failed.
        outcome = r.cancelled.fired() ? "cancelled" : "not cancelled";
        co_return;
      }
    }
  });
  Http1Server server(streaming);
  {
    Client c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // Only the status line is read; leaving the block closes the socket with the rest unread.
    EXPECT_EQ(c.readExactly(17), "HTTP/1.1 200 OK\r\n");
  }
  // The server's destructor waits for the connection to end.
  while (server.served() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // outcome is written on the server thread, so it is read under the same lock.
  std::lock_guard lock(mu);
  EXPECT_EQ(outcome, "cancelled");
}

}  // namespace
}  // namespace lantrel
