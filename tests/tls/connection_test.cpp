// An established connection as the HTTP layers use it: record sizes on the
// wire, closing, ignored and oversized records, KeyUpdate while a write is
// running, deadlines, and closing during a write.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tls/mini_client.h"
#include "tls/tls_fixture.h"
#include "transport/byte_reader.h"
#include "transport/input_hint.h"

namespace lantrel::tls::test {
namespace {

using namespace asio::experimental::awaitable_operators;

const std::vector<uint8_t> closeNotify = {1, 0};

// connect: a MiniClient with a finished handshake.
std::unique_ptr<MiniClient> connect(TestServer& server) {
  auto c = std::make_unique<MiniClient>(server.port());
  std::string err = c->handshake(HelloShape{});
  EXPECT_EQ(err, "");
  return c;
}

bool waitForNote(Notes& notes, const std::string& note) {
  // A guard against a broken server, not a timing assertion.
  for (int i = 0; i < 3000; ++i) {
    for (const auto& n : notes.all())
      if (n == note) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// expectCloseNotifyThenEnd: closing sends close_notify, a warning alert,
// as the last record before the FIN.
void expectCloseNotifyThenEnd(MiniClient& c) {
  auto last = c.readRecord();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->type, 21);
  EXPECT_EQ(last->content, closeNotify);
  EXPECT_FALSE(c.readRecord());
}

// readGrowingRecords: reads application-data records until total bytes
// came, each as large as the growth rule allows: 1,186 bytes (one segment)
// for the first, one segment more for each next, 16,384 once 128 KiB are
// out. Returns the data; stops at the first record that breaks the rule.
std::vector<uint8_t> readGrowingRecords(MiniClient& c, size_t total, std::vector<size_t>* sizes = nullptr) {
  std::vector<uint8_t> data;
  for (size_t k = 0; data.size() < total; ++k) {
    // Everything the server wrote before this record, headers included.
    const uint64_t before = c.bytesReceived();
    auto rec = c.readRecord();
    if (!rec || rec->type != 23) {
      ADD_FAILURE() << "record " << k << ": no application data";
      break;
    }
    const size_t limit = before >= 131072 ? 16384 : std::min<size_t>(1186 * (k + 1), 16384);
    if (rec->content.size() != std::min(limit, total - data.size())) {
      ADD_FAILURE() << "record " << k << ": " << rec->content.size() << " bytes, expected "
                    << std::min(limit, total - data.size());
      break;
    }
    if (sizes) sizes->push_back(rec->content.size());
    data.insert(data.end(), rec->content.begin(), rec->content.end());
  }
  return data;
}

TEST(Connection, RecordsGrowFromOneSegmentToFullSize) {
  constexpr size_t total = 400000;
  TestServer server(testKey(KeyKind::ecdsaP256).pair, [](TlsConnection& conn, Notes& notes) -> asio::awaitable<void> {
    std::vector<uint8_t> body(total, 'b');
    if (auto w = co_await conn.write(body); !w) notes.add("write: " + w.error().message);
  });
  auto c = connect(server);
  std::vector<size_t> sizes;
  std::vector<uint8_t> data = readGrowingRecords(*c, total, &sizes);
  ASSERT_EQ(data.size(), total);
  EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 'b'; }));
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 1186u);
  EXPECT_EQ(sizes[1], 2372u);
  EXPECT_EQ(sizes[2], 3558u);
  EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 16384u);
  server.waitForConnections(1);
}

TEST(Connection, CloseSendsCloseNotifyAndTheClientsEndsReading) {
  TestServer server(testKey(KeyKind::ecdsaP256).pair, [](TlsConnection& conn, Notes& notes) -> asio::awaitable<void> {
    uint8_t buf[64];
    Result<size_t> n = co_await conn.readSome(buf);
    notes.add(n ? "read " + std::to_string(*n) : "read: " + n.error().message);
    // After the client's close_notify reading stays ended and writing works.
    n = co_await conn.readSome(buf);
    notes.add(n ? "read " + std::to_string(*n) : "read: " + n.error().message);
    static constexpr std::string_view bye = "bye";
    auto w = co_await conn.write(asBytes(bye));
    notes.add(w ? "wrote" : "write: " + w.error().message);
  });
  auto c = connect(server);
  c->sendRecord(ContentType::alert, closeNotify);
  auto bye = c->readRecord();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->type, 23);
  EXPECT_EQ(std::string(bye->content.begin(), bye->content.end()), "bye");
  expectCloseNotifyThenEnd(*c);
  server.waitForConnections(1);
  EXPECT_EQ(server.notes().all(), (std::vector<std::string>{"read 0", "read 0", "wrote"}));
}

// writeAndClose: the HTTP layer's last bytes and the close in one step. The
// client sees the same records as from write then close: the data in the
// usual growing sizes (several write batches for the largest), then
// close_notify, then the end; a later close fails as a second close.
TEST(Connection, WriteAndCloseSendsTheDataThenCloseNotify) {
  for (size_t total : {size_t{0}, size_t{3}, size_t{5000}, 5 * writeBatchBytes + 7}) {
    SCOPED_TRACE(total);
    TestServer server(testKey(KeyKind::ecdsaP256).pair,
                      [total](TlsConnection& conn, Notes& notes) -> asio::awaitable<void> {
                        std::vector<uint8_t> body(total);
                        for (size_t i = 0; i < total; ++i) body[i] = static_cast<uint8_t>(i * 7);
                        auto w = co_await conn.writeAndClose(body);
                        notes.add(w ? "wrote" : "write: " + w.error().message);
                        auto again = co_await conn.close();
                        notes.add(again ? "closed again" : again.error().message);
                      });
    auto c = connect(server);
    std::vector<uint8_t> data = readGrowingRecords(*c, total);
    ASSERT_EQ(data.size(), total);
    for (size_t i = 0; i < total; ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i * 7)) << "byte " << i;
    expectCloseNotifyThenEnd(*c);
    server.waitForConnections(1);
    ASSERT_EQ(server.notes().all().size(), 2u);
    EXPECT_EQ(server.notes().all()[0], "wrote");
    EXPECT_EQ(server.notes().all()[1].find("use of closed network connection") != std::string::npos, true)
        << server.notes().all()[1];
  }
}

// Continued writes, as a body goes out block by block: once records are at
// their full size, the bytes past a write's last full record wait (up to
// heldTailLimit) to lead the next record, and a write's records wait while
// they are less than a batch, so HTTP/2 blocks of 32,786 octets (two frame
// headers each) still leave as full records. Whatever comes next sends
// what is held first, in order: a plain write (its bytes join the held
// ones in one record), flushHeld, our KeyUpdate the client asks for, and
// close.
TEST(Connection, ContinuedWritesLeaveFullRecords) {
  enum class Then { write, flush, keyUpdate, close };
  constexpr size_t lead = 200000;  // past the growing record sizes
  constexpr size_t blocks = 5, block = 2 * (9 + 16384);
  constexpr size_t rest = blocks * block % 16384;  // 90: what the continued writes leave held
  static_assert(rest == blocks * 18);
  auto byteAt = [](size_t i) { return static_cast<uint8_t>(i * 7 + i / 251); };
  for (Then then : {Then::write, Then::flush, Then::keyUpdate, Then::close}) {
    SCOPED_TRACE(static_cast<int>(then));
    TestServer server(testKey(KeyKind::ecdsaP256).pair,
                      [&](TlsConnection& conn, Notes& notes) -> asio::awaitable<void> {
                        size_t at = 0;
                        auto next = [&](size_t n) {
                          std::vector<uint8_t> v(n);
                          for (auto& b : v) b = byteAt(at++);
                          return v;
                        };
                        auto note = [&](const char* what, const Result<void>& r) {
                          if (!r) notes.add(std::string(what) + ": " + r.error().message);
                        };
                        note("write", co_await conn.write(next(lead)));
                        for (size_t k = 0; k < blocks; ++k) {
                          // The frames' headers and payloads lie apart, as the HTTP/2 session hands them over.
                          const std::vector<uint8_t> h1 = next(9), p1 = next(16384), h2 = next(9), p2 = next(16384);
                          const std::span<const uint8_t> pieces[] = {h1, p1, h2, p2};
                          note("continued", co_await conn.writeContinued(pieces));
                        }
                        notes.add(conn.holding() ? "holding" : "not holding");
                        switch (then) {
                          case Then::write: note("write", co_await conn.write(next(100))); break;
                          case Then::flush: note("flush", co_await conn.flushHeld()); break;
                          case Then::keyUpdate: {
                            uint8_t buf[8];
                            Result<size_t> n = co_await conn.readSome(buf);
                            notes.add(n ? "read " + std::to_string(*n) : n.error().message);
                            break;
                          }
                          case Then::close: note("close", co_await conn.close()); break;
                        }
                      });
    auto c = connect(server);
    size_t got = 0;
    bool ok = true;
    std::vector<size_t> sizes;  // of the records after the first write's bytes
    auto readData = [&](size_t upTo) {
      while (ok && got < upTo) {
        auto rec = c->readRecord();
        ok = rec && rec->type == 23;
        if (!ok) {
          ADD_FAILURE() << "no application data at " << got;
          return;
        }
        for (uint8_t b : rec->content) ok = ok && b == byteAt(got++);
        EXPECT_TRUE(ok) << "bytes differ before " << got;
        if (got > lead) sizes.push_back(rec->content.size());
      }
    };
    readData(lead);
    if (then == Then::keyUpdate) {
      c->sendRecord(ContentType::handshake, std::vector<uint8_t>{24, 0, 0, 1, 1});
      c->updateWriteKeys();
    }
    readData(lead + blocks * block);
    std::vector<size_t> expected(blocks * block / 16384, 16384);
    expected.push_back(rest);
    if (then == Then::write) {
      readData(lead + blocks * block + 100);
      expected.back() = rest + 100;
    }
    EXPECT_EQ(sizes, expected);
    if (then == Then::keyUpdate) {
      auto update = c->readRecord();
      ASSERT_TRUE(update);
      EXPECT_EQ(update->type, 22);
      c->updateReadKeys();
      c->sendRecord(ContentType::applicationData, std::vector<uint8_t>{'x'});
    }
    expectCloseNotifyThenEnd(*c);
    server.waitForConnections(1);
    std::vector<std::string> notes = {"holding"};
    if (then == Then::keyUpdate) notes.push_back("read 1");
    EXPECT_EQ(server.notes().all(), notes);
  }
}

TEST(Connection, IgnoredAndOversizedRecords) {
  const std::vector<uint8_t> none, a = {'a'}, b = {'b'};
  {
    // 16 empty records are tolerated, and data starts the count again.
    TestServer server(testKey(KeyKind::ecdsaP256).pair, echoApp);
    auto c = connect(server);
    for (int i = 0; i < 16; ++i) c->sendRecord(ContentType::applicationData, none);
    c->sendRecord(ContentType::applicationData, a);
    for (int i = 0; i < 16; ++i) c->sendRecord(ContentType::applicationData, none);
    c->sendRecord(ContentType::applicationData, b);
    auto r1 = c->readRecord();
    auto r2 = c->readRecord();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->content, a);
    EXPECT_EQ(r2->content, b);
    // The 17th in a row ends the connection.
    for (int i = 0; i < 17; ++i) c->sendRecord(ContentType::applicationData, none);
    auto al = c->readRecord();
    ASSERT_TRUE(al);
    EXPECT_EQ(al->type, 21);
    EXPECT_EQ(al->content, (std::vector<uint8_t>{2, 10}));
    EXPECT_FALSE(c->readRecord());  // no close_notify after a fatal alert
    server.waitForConnections(1);
    EXPECT_EQ(server.notes().all(), (std::vector<std::string>{"read: tls: too many ignored records"}));
  }
  {
    TestServer server(testKey(KeyKind::ecdsaP256).pair, echoApp);
    auto c = connect(server);
    std::vector<uint8_t> big = {23, 3, 3, 0x41, 0x01};
    big.resize(5 + 16641, 0);
    c->sendRaw(big);
    auto al = c->readRecord();
    ASSERT_TRUE(al);
    EXPECT_EQ(al->content, (std::vector<uint8_t>{2, 22}));
    server.waitForConnections(1);
    EXPECT_EQ(server.notes().all(),
              (std::vector<std::string>{"read: tls: oversized record received with length 16641"}));
  }
  {
    TestServer server(testKey(KeyKind::ecdsaP256).pair, echoApp);
    auto c = connect(server);
    c->sendRecord(ContentType::alert, std::vector<uint8_t>{1, 90});
    // The client's alert ends reading only: the close still sends close_notify.
    auto last = c->readRecord();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->content, closeNotify);
    EXPECT_FALSE(c->readRecord());
    server.waitForConnections(1);
    EXPECT_EQ(server.notes().all(), (std::vector<std::string>{"read: remote error: tls: user canceled"}));
  }
  {
    TestServer server(testKey(KeyKind::ecdsaP256).pair, echoApp);
    auto c = connect(server);
    c->sendRaw(std::vector<uint8_t>{23, 3, 3, 0, 40, 1, 2, 3});
    ::shutdown(c->fd(), SHUT_WR);
    server.waitForConnections(1);
    EXPECT_EQ(server.notes().all(), (std::vector<std::string>{"read: unexpected EOF"}));
  }
}

TEST(Connection, ResetShowsTheSocketError) {
  TestServer server(testKey(KeyKind::ecdsaP256).pair, echoApp);
  auto c = connect(server);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(c->fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string client = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // A zero linger time makes the close a reset.
  linger l{1, 0};
  ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.reset();
  server.waitForConnections(1);
  EXPECT_EQ(server.notes().all(),
            (std::vector<std::string>{"read: read tcp 127.0.0.1:" + std::to_string(server.port()) + "->" + client +
                                      ": read: connection reset by peer"}));
}

TEST(Connection, KeyUpdateAnsweredWhileAWriteRuns) {
  // One flow writes 32 MiB, more than the socket buffers hold, so it waits
  // inside a write holding the write lock; the client's KeyUpdate request
  // makes the reading flow queue for that lock and send our KeyUpdate
  // between two of the writer's records, not after all of them.
  //
  // The reading flow only starts once the writer first waits (a write the
  // socket takes at once does not suspend), so the client reads nothing
  // until the server has read "ping". "ping" and the KeyUpdate arrive in one
  // segment: having noted "ping", the reader takes the KeyUpdate from its
  // buffer and queues for the lock before the event loop can run the
  // writer again, however fast either side is.
  constexpr size_t total = 32 << 20;
  TestServer server(testKey(KeyKind::ecdsaP256).pair, [](TlsConnection& conn, Notes& notes) -> asio::awaitable<void> {
    auto writer = [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> chunk(65536, 'w');
      for (size_t sent = 0; sent < total; sent += chunk.size())
        if (auto w = co_await conn.write(chunk); !w) {
          notes.add("write: " + w.error().message);
          co_return;
        }
    };
    auto reader = [&]() -> asio::awaitable<void> {
      uint8_t buf[256];
      for (;;) {
        Result<size_t> n = co_await conn.readSome(buf);
        if (!n || *n == 0) co_return;
        notes.add("read: " + std::string(reinterpret_cast<char*>(buf), *n));
      }
    };
    co_await (writer() && reader());
  });
  auto c = connect(server);
  std::vector<uint8_t> both = c->sealRecord(ContentType::applicationData, std::vector<uint8_t>{'p', 'i', 'n', 'g'});
  const std::vector<uint8_t> update = c->sealRecord(ContentType::handshake, std::vector<uint8_t>{24, 0, 0, 1, 1});
  both.insert(both.end(), update.begin(), update.end());
  c->sendRaw(both);
  c->updateWriteKeys();
  ASSERT_TRUE(waitForNote(server.notes(), "read: ping"));
  c->sendRecord(ContentType::applicationData, std::vector<uint8_t>{'p', 'o', 'n', 'g'});
  size_t got = 0;
  std::vector<size_t> updatesAt;
  while (got < total) {
    auto rec = c->readRecord();
    ASSERT_TRUE(rec) << "after " << got << " bytes";
    if (rec->type == 22) {
      EXPECT_EQ(rec->content, (std::vector<uint8_t>{24, 0, 0, 1, 0}));
      c->updateReadKeys();
      updatesAt.push_back(got);
      continue;
    }
    ASSERT_EQ(rec->type, 23);
    got += rec->content.size();
  }
  ASSERT_EQ(updatesAt.size(), 1u);
  EXPECT_LT(updatesAt[0], total);
  c->sendRecord(ContentType::alert, closeNotify);
  auto last = c->readRecord();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->content, closeNotify);
  server.waitForConnections(1);
  EXPECT_EQ(server.notes().all(), (std::vector<std::string>{"read: ping", "read: pong"}));
}

TEST(Connection, ReadDeadlineKeepsAPartRecord) {
  TestServer server(testKey(KeyKind::ecdsaP256).pair, [](TlsConnection& conn, Notes& notes) -> asio::awaitable<void> {
    uint8_t buf[64];
    conn.setReadDeadline(ByteStream::Clock::now() + std::chrono::milliseconds(200));
    Result<size_t> n = co_await conn.readSome(buf);
    notes.add(n ? "data before the deadline" : n.error().message);
    conn.setReadDeadline(ByteStream::noDeadline);
    n = co_await conn.readSome(buf);
    if (!n) {
      notes.add("read: " + n.error().message);
      co_return;
    }
    (void)co_await conn.write({buf, *n});
  });
  auto c = connect(server);
  // One record, sent in two parts around the server's deadline.
  const std::vector<uint8_t> recordBytes =
      c->sealRecord(ContentType::applicationData, std::vector<uint8_t>{'l', 'a', 't', 'e'});
  c->sendRaw(std::span(recordBytes).first(8));
  ASSERT_TRUE(waitForNote(server.notes(), timeoutMessage));
  c->sendRaw(std::span(recordBytes).subspan(8));
  auto echo = c->readRecord();
  ASSERT_TRUE(echo);
  EXPECT_EQ(std::string(echo->content.begin(), echo->content.end()), "late");
  server.waitForConnections(1);
}

TEST(Connection, ExpectedInputIsReadTheSameWay) {
  // A read with the input hint tries the socket directly before it waits
  // through the reactor: whether the bytes are there yet, arrive later,
  // or the stream ends, the reads return what they return without it.
  std::vector<std::vector<std::string>> outcomes;
  for (bool hinted : {false, true}) {
    SCOPED_TRACE(hinted);
    TestServer server(testKey(KeyKind::ecdsaP256).pair,
                      [hinted](TlsConnection& conn, Notes& notes) -> asio::awaitable<void> {
                        for (;;) {
                          uint8_t buf[64];
                          if (hinted) inputHint::expect(static_cast<ByteStream*>(&conn));
                          Result<size_t> n = co_await conn.readSome(buf);
                          if (!n) {
                            notes.add("read: " + n.error().message);
                            co_return;
                          }
                          notes.add("read " + std::string(reinterpret_cast<char*>(buf), *n));
                          if (*n == 0) co_return;
                          // Time for what the client sends next to be waiting.
                          asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
                          co_await pause.async_wait(asio::use_awaitable);
                        }
                      });
    auto c = connect(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the first read waits
    c->sendRecord(ContentType::applicationData, std::vector<uint8_t>{'o', 'n', 'e'});
    ASSERT_TRUE(waitForNote(server.notes(), "read one"));
    c->sendRecord(ContentType::applicationData, std::vector<uint8_t>{'t', 'w', 'o'});
    c->sendRecord(ContentType::applicationData, std::vector<uint8_t>{'3'});
    ASSERT_TRUE(waitForNote(server.notes(), "read 3"));
    ::shutdown(c->fd(), SHUT_WR);  // the end of the stream, without close_notify
    server.waitForConnections(1);
    outcomes.push_back(server.notes().all());
  }
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], outcomes[1]);
  EXPECT_EQ(outcomes[1].size(), 4u);
}

TEST(Connection, CloseWriteThenReadOn) {
  TestServer server(testKey(KeyKind::ecdsaP256).pair, [](TlsConnection& conn, Notes& notes) -> asio::awaitable<void> {
    static constexpr std::string_view x = "x";
    (void)co_await conn.write(asBytes(x));
    auto r = co_await conn.closeWrite();
    notes.add(r ? "closed write" : r.error().message);
    auto w = co_await conn.write(asBytes(x));
    notes.add(w ? "wrote again" : "write: " + w.error().message);
    uint8_t buf[16];
    Result<size_t> n = co_await conn.readSome(buf);
    notes.add(n ? "read " + std::string(reinterpret_cast<char*>(buf), *n) : n.error().message);
  });
  auto c = connect(server);
  auto x = c->readRecord();
  auto alert = c->readRecord();
  ASSERT_TRUE(x && alert);
  EXPECT_EQ(alert->content, closeNotify);
  c->sendRecord(ContentType::applicationData, std::vector<uint8_t>{'z'});
  EXPECT_FALSE(c->readRecord());  // the close sends no second close_notify
  server.waitForConnections(1);
  EXPECT_EQ(server.notes().all(),
            (std::vector<std::string>{"closed write", "write: tls: protocol is shutdown", "read z"}));
}

TEST(Connection, CloseDuringAWriteDoesNotWaitForIt) {
  TestServer server(testKey(KeyKind::ecdsaP256).pair, [](TlsConnection& conn, Notes& notes) -> asio::awaitable<void> {
    // The client reads nothing, so this write blocks once the socket buffers fill.
    asio::co_spawn(
        conn.executor(),
        [&conn, &notes]() -> asio::awaitable<void> {
          std::vector<uint8_t> big(64 << 20, 'q');
          auto w = co_await conn.write(big);
          notes.add(w ? "wrote all" : "write failed");
        },
        asio::detached);
    asio::steady_timer t(conn.executor(), std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
    auto r = co_await conn.close();
    notes.add(r ? "closed" : r.error().message);
    // Let the cut-off write finish before the connection goes away.
    while (notes.all().size() < 2) co_await asio::post(conn.executor(), asio::use_awaitable);
  });
  auto c = connect(server);
  server.waitForConnections(1);
  EXPECT_EQ(server.notes().all(), (std::vector<std::string>{"closed", "write failed"}));
}

}  // namespace
}  // namespace lantrel::tls::test
