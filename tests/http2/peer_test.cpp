// Python's h2 as an independent client over plain TCP (prior knowledge):
// many concurrent streams, a large download under flow control and an
// upload, on one connection.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <thread>

#include "json.h"
#include "support/test_files.h"
#include "transport/handler.h"
#include "transport/http2/serve.h"
#include "transport/tcp_stream.h"

namespace lantrel {
namespace {

// 5 MiB is 5,242,880 octets, sent as 80 blocks of 64 KiB. That is far beyond HTTP/2's initial
// window of 65,535, so the download depends on the client granting window updates.
constexpr size_t bigSize = 5 * 1024 * 1024;

// This is 32-bit FNV-1a. The unsigned multiply wraps modulo 2^32, matching the Python fnv1a's mask
// with 0xffffffff, so both sides agree.
uint32_t fnv1a(std::string_view data, uint32_t h = 2166136261u) {
  for (unsigned char c : data) h = (h ^ c) * 16777619u;
  return h;
}

// Routes by path. /big streams a pattern, and /upload answers with the size and hash of the body
// it reads. Every other path echoes its last segment, such as "item 7" for /small/7.
class PeerHandler : public Handler {
 public:
  asio::awaitable<void> handle(ReplyWriter& w, Request& r) override {
    const std::string& p = r.url.path;
    if (p == "/big") {
      w.headers().set("Content-Type", "application/octet-stream");
      std::string block(65536, '\0');
      for (size_t off = 0; off < bigSize; off += block.size()) {
        // Octet k of the download is k % 251. Since 65,536 % 251 = 25, each block starts the
        // pattern 25 further along.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((off + i) % 251);
        // A failed write ends the handler without sending the rest.
        if (!co_await w.write(block)) co_return;
      }
    } else if (p == "/upload") {
      std::string body;
      uint8_t buf[16384];
      for (;;) {
        auto n = co_await r.body->read(buf);
        // Reading stops on a failed read or a zero-length one, which marks the end of the body.
        if (!n || *n == 0) break;
        body.append(reinterpret_cast<char*>(buf), *n);
      }
      (void)co_await w.write(std::to_string(body.size()) + ":" + std::to_string(fnv1a(body)));
    } else {
      (void)co_await w.write("item " + p.substr(p.rfind('/') + 1));
    }
  }
};

// The TcpStream lives in this coroutine's frame for as long as serveHttp2 serves the connection.
asio::awaitable<void> serveOne(asio::ip::tcp::socket s, Handler& h, const TlsState& tls) {
  TcpStream stream(std::move(s));
  co_await serveHttp2(stream, tls, h);
}

// PeerServer: accepts loopback connections and serves each over HTTP/2
// until stopped.
class PeerServer {
 public:
  // Port 0 lets the system pick a free loopback port, which port() reads back. The TlsState is
  // filled in by hand with ALPN h2, as no handshake runs on this plain TCP connection.
  PeerServer() : acceptor_(ctx_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.version = 0x0304;
    tls_.cipherSuite = 0x1301;
    tls_.alpn = "h2";
    asio::co_spawn(ctx_, acceptLoop(), asio::detached);
    // The accept loop is spawned before run starts, so run has pending work and does not return at
    // once.
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~PeerServer() {
    // Closing the acceptor on the io thread makes the pending accept fail and the loop end. join
    // then waits until run has no work left, which includes any connection still being served.
    asio::post(ctx_, [this] { acceptor_.close(); });
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // as_tuple delivers a failure as ec instead of throwing.
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection runs in its own detached coroutine and shares handler_ and tls_, which
      // live as long as the server.
      asio::co_spawn(ctx_, serveOne(std::move(s), handler_, tls_), asio::detached);
    }
  }

  // ctx_ is declared first so it is built before acceptor_, whose constructor takes it.
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  PeerHandler handler_;
  TlsState tls_;
  std::thread thread_;
};

// The client opens 62 streams on one connection: 60 small GETs, /big, and a POST of 3,145,733
// octets sent only as far as the flow-control window allows. It returns window for every DATA
// frame it receives. At the end it prints one JSON object holding the expected upload reply and,
// per stream, the status, content-length, size, hash, short text, a sampled check of /big and any
// reset.
const char* script = R"PY(
import socket, sys, json
import h2.connection, h2.config, h2.events

def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h

port = int(sys.argv[1])
s = socket.create_connection(('127.0.0.1', port))
s.settimeout(30)
conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding='utf-8'))
conn.initiate_connection()
streams = {}

def request(path, body=None):
    sid = conn.get_next_available_stream_id()
    headers = [(':method', 'GET' if body is None else 'POST'), (':scheme', 'https'),
               (':authority', 'peer.test'), (':path', path)]
    if body is not None:
        headers.append(('content-length', str(len(body))))
    conn.send_headers(sid, headers, end_stream=body is None)
    streams[sid] = {'path': path, 'body': bytearray(), 'status': None, 'length': None,
                    'pending': body, 'reset': None}

for i in range(60):
    request('/small/%d' % i)
request('/big')
upload = bytes((i * 7) % 256 for i in range(3 * 1024 * 1024 + 5))
request('/upload', upload)

def push_uploads():
    for sid, st in streams.items():
        body = st['pending']
        while body:
            room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, len(body))
            if room <= 0:
                break
            conn.send_data(sid, body[:room])
            body = body[room:]
        if body is not None and not body:
            conn.end_stream(sid)
            body = None
        st['pending'] = body

done = set()
while len(done) < len(streams):
    push_uploads()
    s.sendall(conn.data_to_send())
    data = s.recv(1 << 16)
    if not data:
        break
    for ev in conn.receive_data(data):
        if isinstance(ev, h2.events.ResponseReceived):
            hd = dict(ev.headers)
            streams[ev.stream_id]['status'] = hd.get(':status')
            streams[ev.stream_id]['length'] = hd.get('content-length')
        elif isinstance(ev, h2.events.DataReceived):
            streams[ev.stream_id]['body'] += ev.data
            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            done.add(ev.stream_id)
        elif isinstance(ev, h2.events.StreamReset):
            streams[ev.stream_id]['reset'] = ev.error_code
            done.add(ev.stream_id)
    s.sendall(conn.data_to_send())

conn.close_connection()
s.sendall(conn.data_to_send())
out = []
for sid, st in sorted(streams.items()):
    b = bytes(st['body'])
    out.append({'path': st['path'], 'status': st['status'], 'length': st['length'], 'size': len(b),
                'sum': fnv1a(b) if len(b) < 100000 else 0,
                'text': b.decode('latin-1') if len(b) < 100 else '',
                'ok': all(b[i] == i % 251 for i in range(0, len(b), 4093)) if st['path'] == '/big' else True,
                'reset': st['reset']})
print(json.dumps({'upload': str(len(upload)) + ':' + str(fnv1a(upload)), 'streams': out}))
)PY";

TEST(PythonPeer, ManyStreamsADownloadAndAnUploadOnOneConnection) {
  if (test::shell("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0) GTEST_SKIP() << "python3-h2 is not installed";
  PeerServer server;
  test::TempDir dir;
  dir.write("client.py", script);
  int rc = test::shell("/usr/bin/python3 " + dir.file("client.py") + " " + std::to_string(server.port()) + " > " +
                       dir.file("out.json") + " 2> " + dir.file("err.txt"));
  std::string out = test::readFile(dir.file("out.json"));
  // On failure the script's stderr is shown.
  ASSERT_EQ(rc, 0) << test::readFile(dir.file("err.txt"));

  auto json = test::parseJson(out);
  ASSERT_TRUE(json) << out;
  // The script computes this "size:hash" for its own upload, and the server's reply text must
  // match it.
  const std::string upload = json->get("upload")->string;
  size_t seen = 0;
  for (const test::Json& st : json->get("streams")->items) {
    const std::string path = st.get("path")->string;
    SCOPED_TRACE(path);
    EXPECT_EQ(st.get("status")->string, "200");
    EXPECT_EQ(st.get("reset")->kind, test::Json::Kind::null);
    if (path == "/big") {
      EXPECT_EQ(static_cast<size_t>(st.get("size")->number), bigSize);
      EXPECT_TRUE(st.get("ok")->boolean);
      // A streamed body carries no content-length, while the short echoes carry one equal to their
      // text length.
      EXPECT_EQ(st.get("length")->kind, test::Json::Kind::null);  // streamed: no length
    } else if (path == "/upload") {
      EXPECT_EQ(st.get("text")->string, upload);
    } else {
      EXPECT_EQ(st.get("text")->string, "item " + path.substr(path.rfind('/') + 1));
      EXPECT_EQ(st.get("length")->string, std::to_string(st.get("text")->string.size()));
    }
    ++seen;
  }
  // 60 small streams plus /big and /upload.
  EXPECT_EQ(seen, 62u);
}

TEST(NghttpPeers, H2loadAndNghttpOverPriorKnowledge) {
  // Skipped unless both h2load and nghttp are on the PATH.
  if (test::shell("command -v h2load >/dev/null && command -v nghttp >/dev/null") != 0)
    GTEST_SKIP() << "nghttp2-client is not installed";
  PeerServer server;
  test::TempDir dir;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // Many concurrent streams on each of a few connections.
  int rc = test::shell("h2load -n 2000 -c 4 -m 100 " + base + "/small/1 > " + dir.file("h2load.txt") + " 2>&1");
  std::string report = test::readFile(dir.file("h2load.txt"));
  EXPECT_EQ(rc, 0) << report;
  EXPECT_NE(report.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << report;
  // A large download through nghttp's flow control.
  rc = test::shell("nghttp -ns " + base + "/big > " + dir.file("nghttp.txt") + " 2>&1");
  report = test::readFile(dir.file("nghttp.txt"));
  EXPECT_EQ(rc, 0) << report;
  // The second run pipes the body to wc -c, whose count plus a newline must equal bigSize.
  rc = test::shell("nghttp " + base + "/big | wc -c > " + dir.file("size.txt"));
  EXPECT_EQ(test::readFile(dir.file("size.txt")), std::to_string(bigSize) + "\n");
}

}  // namespace
}  // namespace lantrel
