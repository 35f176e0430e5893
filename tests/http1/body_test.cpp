// Request bodies over a real loopback connection: chunked coding and its
// errors, the unread-body allowance, and how the connection is closed.
#include <gtest/gtest.h>

#include "http1_fixture.h"

namespace lantrel {
namespace {

using test::Client;
using test::fixedDate;
using test::Http1Server;
using test::LambdaHandler;

// "/read" reads the body and reports its size and error; "/ignore" does not.
LambdaHandler bodyHandler([](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
  std::string report;
  if (r.url.path == "/read") {
    size_t total = 0;
    std::vector<uint8_t> buf(r.url.rawQuery == "big" ? 65536 : 100);
    for (;;) {
      auto n = co_await r.body->read(buf);
      if (!n) {
        report = "err=" + n.error().message;
        break;
      }
      if (*n == 0) {
        report = "n=" + std::to_string(total);
        break;
      }
      total += *n;
    }
  } else {
    report = "ignored";
  }
  w.headers().set("Content-Type", "text/plain");
  (void)co_await w.write(report);
});

std::string reply(const std::string& body, bool close = false) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + std::string(fixedDate) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n" +
         body;
}

void waitServed(Http1Server& s, int n) {
  while (s.served() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

const std::string chunkedHead = "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(Http1Body, ChunkErrors) {
  Http1Server server(bodyHandler);
  std::string manyExtensions;
  for (int i = 0; i < 200; ++i) manyExtensions += "1;" + std::string(100, 'e') + "\r\nX\r\n";
  struct Case {
    const char* name;
    std::string chunks;
    std::string outcome;
    bool halfClose = false;
  };
  const Case cases[] = {
      {"a size line of 4,095 bytes", "1;" + std::string(4091, 'x') + "\r\nX\r\n0\r\n\r\n", "n=1"},
      {"a size line of 4,096 bytes", "1;" + std::string(4092, 'x') + "\r\nX\r\n0\r\n\r\n", "err=header line too long"},
      {"no line end within the buffer", std::string(5000, '1'), "err=header line too long"},
      {"an empty size", "\r\nX\r\n0\r\n\r\n", "err=empty hex number for chunk length"},
      {"only an extension", ";x\r\n", "err=empty hex number for chunk length"},
      {"a blank before the extension", "1 ;x\r\nX\r\n0\r\n\r\n", "err=invalid byte in chunk length"},
      {"a non-hex digit", "g\r\n", "err=invalid byte in chunk length"},
      {"16 digits", "0000000000000001\r\nX\r\n0\r\n\r\n", "n=1"},
      {"17 digits", "00000000000000001\r\nX\r\n0\r\n\r\n", "err=http chunk length too large"},
      {"trailing blanks and bare LF", "2 \t\nab\r\n0\n\r\n", "n=2"},
      {"data not followed by CR LF", "1\r\nab\r\n0\r\n\r\n", "err=malformed chunked encoding"},
      {"too much non-data", manyExtensions + "0\r\n\r\n", "err=chunked encoding contains too much non-data"},
      {"a trailer beyond the buffer", "0\r\nX-T: " + std::string(5000, 'a') + "\r\n\r\n", "err=http: suspiciously long trailer after chunked body"},
      {"a malformed trailer", "0\r\nbad trailer\r\n\r\n", "err=http: malformed trailer line"},
      {"the end inside data", "5\r\nab", "err=unexpected EOF", true},
      {"the end before the trailer", "0\r\n", "err=http: unexpected EOF reading trailer", true},
      {"the end inside the trailer", "0\r\nX: y\r\n", "err=http: suspiciously long trailer after chunked body", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(chunkedHead + c.chunks);
    if (c.halfClose) client.shutdownWrite();
    bool failed = c.outcome.rfind("err=", 0) == 0;
    // A body that failed cannot be framed further: the connection closes.
    if (failed) {
      EXPECT_EQ(client.readAll(), reply(c.outcome, true));
    } else {
      EXPECT_EQ(client.readReply(), reply(c.outcome));
    }
  }
}

TEST(Http1Body, LargeReadsAndSplitDelivery) {
  Http1Server server(bodyHandler);
  // Bodies larger than the buffers, read with a large buffer (straight
  // from the connection) and delivered in small pieces.
  std::string big(300000, 'b');
  std::string chunked;
  for (size_t i = 0; i < big.size(); i += 70000) {
    size_t n = std::min<size_t>(70000, big.size() - i);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", n);
    chunked += std::string(size) + "\r\n" + big.substr(i, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  Client c(server.port());
  std::string lengthRequest =
      "POST /read?big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
  std::string chunkRequest = "POST /read?big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked;
  for (const std::string& request : {lengthRequest, chunkRequest}) {
    for (size_t i = 0; i < request.size(); i += 9999) c.send(request.substr(i, 9999));
    EXPECT_EQ(c.readReply(), reply("n=300000"));
  }
}

TEST(Http1Body, UnreadBodyAllowance) {
  Http1Server server(bodyHandler);
  const std::string next = "GET /ignore HTTP/1.1\r\nHost: h\r\n\r\n";
  auto post = [](int64_t length, const std::string& extra = "") {
    return "POST /ignore HTTP/1.1\r\nHost: h\r\n" + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  int served = 0;
  {
    // Tens of KiB nobody reads are read and dropped: the connection stays.
    Client c(server.port());
    c.send(post(30000) + std::string(30000, 'x') + next);
    EXPECT_EQ(c.readReply(), reply("ignored"));
    EXPECT_EQ(c.readReply(), reply("ignored"));
    // Just below the allowance, too.
    c.send(post(262143) + std::string(262143, 'x') + next);
    EXPECT_EQ(c.readReply(), reply("ignored"));
    EXPECT_EQ(c.readReply(), reply("ignored"));
    c.shutdownWrite();
    EXPECT_TRUE(c.closedByServer());
  }
  waitServed(server, ++served);
  EXPECT_EQ(server.closes(), std::vector<std::string>{"close"});
  {
    // At the allowance and beyond (several MiB), the rest is not read
    // before the reply: "Connection: close" and the lingering close. (A
    // rest of exactly the allowance is still read after the reply.)
    for (int64_t length : {int64_t{262144}, int64_t{5} << 20}) {
      Client c(server.port());
      c.send(post(length) + std::string(length == 262144 ? 262144 : 1000, 'x'));
      EXPECT_EQ(c.readAll(), reply("ignored", true));
      waitServed(server, ++served);
      EXPECT_EQ(server.closes(), std::vector<std::string>{"closeWrite close"});
    }
  }
  {
    // A chunked body is read up to the allowance: a small one is dropped,
    // a larger one closes.
    Client c(server.port());
    c.send("POST /ignore HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next);
    EXPECT_EQ(c.readReply(), reply("ignored"));
    EXPECT_EQ(c.readReply(), reply("ignored"));
    std::string huge = "POST /ignore HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n40000\r\n" +
                       std::string(0x40000, 'x') + "\r\n10\r\n" + std::string(16, 'y') + "\r\n0\r\n\r\n";
    c.send(huge);
    EXPECT_EQ(c.readAll(), reply("ignored", true));
    waitServed(server, ++served);
    EXPECT_EQ(server.closes(), std::vector<std::string>{"closeWrite close"});
  }
  {
    // The client asked to close: its body is not read, and the close is
    // immediate.
    Client c(server.port());
    c.send(post(10, "Connection: close\r\n") + "0123456789");
    EXPECT_EQ(c.readAll(), reply("ignored", true));
    waitServed(server, ++served);
    EXPECT_EQ(server.closes(), std::vector<std::string>{"close"});
  }
  {
    // The 431 reply closes with the lingering close as well.
    Client c(server.port());
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1100000, 'a');
    c.send(head);
    EXPECT_EQ(c.readAll().substr(0, 45), "HTTP/1.1 431 Request Header Fields Too Large\r");
    waitServed(server, ++served);
    EXPECT_EQ(server.closes(), std::vector<std::string>{"closeWrite close"});
  }
}

TEST(Http1Body, ShortContentLengthBody) {
  Http1Server server(bodyHandler);
  Client c(server.port());
  c.send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  c.shutdownWrite();
  EXPECT_EQ(c.readAll(), reply("err=unexpected EOF", true));
}

}  // namespace
}  // namespace lantrel
