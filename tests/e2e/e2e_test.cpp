// The real lantrel binary serving a small tree, fetched from by independent
// clients as processes: curl (HTTP/1.1 and HTTP/2), openssl s_client,
// nghttp, h2load, headless Chromium and a Node client of X25519MLKEM768.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>

#include "support/test_files.h"

namespace lantrel {
namespace {

const std::string base = "https://localhost:" + std::to_string(E2E_PORT);

struct Output {
  int status = -1;
  std::string out;
};

// capture: runs a shell command and returns its exit status and standard output.
Output capture(const std::string& command) {
  Output o;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return o;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  int rc = ::pclose(p);
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return o;
}

std::string curl(const std::string& args) {
  return capture("curl -sS --max-time 20 --cacert " E2E_CERT " " + args + " 2>&1").out;
}

bool portOpen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(E2E_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    namespace fs = std::filesystem;
    fs::remove_all(fs::path(E2E_ROOT).parent_path() / "keys");
    fs::remove_all(E2E_ROOT);
    fs::create_directories(fs::path(E2E_ROOT) / "docs" / "sub dir");
    ASSERT_TRUE(test::makeLocalhostCert(E2E_CERT, E2E_KEY));
    auto write = [](const std::string& rel, const std::string& body) {
      FILE* f = std::fopen((std::string(E2E_ROOT) + "/" + rel).c_str(), "wb");
      std::fwrite(body.data(), 1, body.size(), f);
      std::fclose(f);
    };
    write("index.html", "<html><body>home</body></html>\n");
    write("docs/a.txt", "0123456789abcdefghijklmnopqrstuvwxyz\n");
    write("docs/page.html", "<p>page</p>\n");
    write("docs/sub dir/x.txt", "x\n");
    ASSERT_EQ(test::shell("head -c 3000000 /dev/urandom > '" E2E_ROOT "/docs/big.bin'"), 0);
    big = test::readFile(std::string(E2E_ROOT) + "/docs/big.bin");

    if (portOpen()) GTEST_SKIP() << "e2e port taken by another program";
    pid = ::fork();
    if (pid == 0) {
      // The server must not outlive a test run that is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      char* argv[] = {const_cast<char*>(E2E_BINARY), nullptr};
      char* envp[] = {nullptr};
      ::execve(E2E_BINARY, argv, envp);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !portOpen(); ++i) ::usleep(20000);
    ASSERT_TRUE(portOpen()) << "server did not start";
  }
  static void TearDownTestSuite() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  void SetUp() override {
    if (pid <= 0) GTEST_SKIP();
  }
  static pid_t pid;
  static std::string big;
};
pid_t EndToEnd::pid = -1;
std::string EndToEnd::big;

// header: the value of a header in a block of reply headers ("" when absent).
std::string header(const std::string& head, const std::string& name) {
  std::string lower;
  for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string key = "\n" + name + ":";
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  while (start < head.size() && head[start] == ' ') ++start;
  size_t end = head.find_first_of("\r\n", start);
  return head.substr(start, end - start);
}

TEST_F(EndToEnd, FilesRangesConditionalsAndListingsOverBothProtocols) {
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    const std::string p = proto;
    std::string head = curl(p + " -D - -o /dev/null " + base + "/docs/a.txt");
    EXPECT_NE(head.find(p == "--http2" ? "HTTP/2 200" : "HTTP/1.1 200 OK"), std::string::npos) << head;
    EXPECT_EQ(header(head, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(head, "content-length"), "37");
    EXPECT_EQ(header(head, "accept-ranges"), "bytes");
    const std::string lastModified = header(head, "last-modified");
    EXPECT_NE(lastModified, "");
    EXPECT_EQ(curl(p + " " + base + "/docs/a.txt"), "0123456789abcdefghijklmnopqrstuvwxyz\n");

    // A single range.
    std::string ranged = curl(p + " -D - -r 10-15 " + base + "/docs/a.txt");
    EXPECT_NE(ranged.find(" 206"), std::string::npos) << ranged;
    EXPECT_EQ(header(ranged, "content-range"), "bytes 10-15/37");
    EXPECT_EQ(ranged.substr(ranged.size() - 6), "abcdef");

    // Several ranges: a multipart body.
    std::string multi = curl(p + " -D - -r 0-1,5-6 " + base + "/docs/a.txt");
    EXPECT_EQ(header(multi, "content-type").rfind("multipart/byteranges; boundary=", 0), 0u) << multi;
    EXPECT_NE(multi.find("Content-Range: bytes 0-1/37\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n"),
              std::string::npos)
        << multi;
    EXPECT_NE(multi.find("Content-Range: bytes 5-6/37\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56\r\n"),
              std::string::npos)
        << multi;

    // A conditional request.
    std::string notModified = curl(p + " -D - -H 'If-Modified-Since: " + lastModified + "' " + base + "/docs/a.txt");
    EXPECT_NE(notModified.find(" 304"), std::string::npos) << notModified;

    // A listing, an index file, a redirect and a miss.
    std::string listing = curl(p + " " + base + "/docs/");
    EXPECT_NE(listing.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("<a href=\"sub%20dir/\">sub dir/</a>"), std::string::npos) << listing;
    EXPECT_EQ(curl(p + " " + base + "/"), "<html><body>home</body></html>\n");
    std::string redirect = curl(p + " -D - -o /dev/null " + base + "/docs");
    EXPECT_NE(redirect.find(" 301"), std::string::npos);
    EXPECT_EQ(header(redirect, "location"), "docs/");
    EXPECT_EQ(curl(p + " " + base + "/missing"), "404 page not found\n");

    // A large file arrives intact.
    EXPECT_TRUE(curl(p + " " + base + "/docs/big.bin") == big);
  }
}

TEST_F(EndToEnd, Tls12ClientsOverBothProtocols) {
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    const std::string p = std::string(proto) + " --tlsv1.2 --tls-max 1.2";
    std::string head = curl(p + " -D - -o /dev/null -w '%{http_version}' " + base + "/docs/a.txt");
    EXPECT_NE(head.find(std::string(proto) == "--http2" ? "HTTP/2 200" : "HTTP/1.1 200 OK"), std::string::npos)
        << head;
    EXPECT_TRUE(curl(p + " " + base + "/docs/big.bin") == big);
  }
  // h2 agreed over a CBC suite (the client offers no AEAD suite) is refused
  // by HTTP/2 with a GOAWAY of INADEQUATE_SECURITY (12); HTTP/1.1 over it is
  // served.
  Output h2 = capture("/usr/bin/python3 " E2E_SCRIPTS "/h2_over_cbc.py " + std::to_string(E2E_PORT) + " " E2E_CERT
                      " 2>&1");
  EXPECT_EQ(h2.out, "cipher ECDHE-ECDSA-AES128-SHA alpn h2\ngoaway 12\n");
  const std::string cbc = " --tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-SHA ";
  EXPECT_EQ(curl("--http1.1" + cbc + base + "/docs/a.txt"), "0123456789abcdefghijklmnopqrstuvwxyz\n");
}

// What a browser sees: headless Chromium loads a listing and a page; its
// network log shows TLS 1.3, HTTP/2 and the X25519MLKEM768 group.
TEST_F(EndToEnd, HeadlessChromiumLoadsPagesOverHttp2) {
  if (capture("command -v chromium").status != 0) GTEST_SKIP() << "chromium is not installed";
  test::TempDir dir;
  auto browse = [&](const std::string& path, const std::string& netlog) {
    return capture("timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                   "--ignore-certificate-errors --user-data-dir='" + dir.file("profile") + "' --log-net-log='" +
                   netlog + "' --dump-dom " + base + path + " 2>/dev/null")
        .out;
  };
  const std::string listing = browse("/docs/", dir.file("listing.json"));
  EXPECT_NE(listing.find("<a href=\"sub%20dir/\">sub dir/</a>"), std::string::npos) << listing;
  const std::string page = browse("/docs/page.html", dir.file("page.json"));
  EXPECT_NE(page.find("<body><p>page</p>"), std::string::npos) << page;
  for (const char* log : {"listing.json", "page.json"}) {
    SCOPED_TRACE(log);
    const std::string netlog = test::readFile(dir.file(log));
    EXPECT_NE(netlog.find("\"version\":\"TLS 1.3\""), std::string::npos);
    EXPECT_NE(netlog.find("\"next_proto\":\"h2\""), std::string::npos);
    // Chromium offers X25519MLKEM768 with a share beside its x25519 one;
    // the post-quantum hybrid must win. The log names the group by number:
    // 4588 is 0x11ec.
    EXPECT_NE(netlog.find("\"key_exchange_group\":4588"), std::string::npos);
  }
}

// An independent client (Node, with ML-KEM-768 from npm) that offers only
// X25519MLKEM768 completes a handshake and a request.
TEST_F(EndToEnd, NodeClientWithOnlyX25519MlKem768) {
  if (capture("command -v node").status != 0) GTEST_SKIP() << "node is not installed";
  Output o = capture("cd " E2E_SCRIPTS "/node && timeout 60 node x25519mlkem768_client.mjs " +
                     std::to_string(E2E_PORT) + " /docs/a.txt 2>&1");
  if (o.status == 77) GTEST_SKIP() << o.out;
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "group 11ec\nHTTP/1.1 200 OK\n");
}

TEST_F(EndToEnd, OpensslClientSpeaksHttp11) {
  Output o = capture("printf 'GET /docs/a.txt HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | "
                     "timeout 20 openssl s_client -connect localhost:" + std::to_string(E2E_PORT) +
                     " -servername localhost -alpn http/1.1 -quiet 2>/dev/null");
  EXPECT_EQ(o.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\r\n\r\n0123456789abcdefghijklmnopqrstuvwxyz\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Connection: close\r\n"), std::string::npos) << o.out;
}

TEST_F(EndToEnd, ManyConcurrentStreamsOnOneConnection) {
  // nghttp fetches several resources on one connection at once.
  Output n = capture("timeout 30 nghttp -n --stat -y " + base + "/docs/a.txt " + base +
                     "/docs/page.html " + base + "/docs/ " + base + "/docs/big.bin 2>&1");
  EXPECT_EQ(n.status, 0) << n.out;
  // h2load: 400 requests over 2 connections, up to 100 streams at a time each.
  Output h = capture("timeout 60 h2load -n 400 -c 2 -m 100 " + base + "/docs/a.txt 2>&1");
  EXPECT_NE(h.out.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << h.out;
}

TEST_F(EndToEnd, HpackAmplifiedRequestsPastTheHeaderBudgetAreRefused) {
  // Four connections, each sending 20 requests that decode to about 1 MiB
  // from one table entry and letting no reply finish: four are held per
  // connection, the rest refused, and another client is still served. The
  // memory figures of the same script against a release build are in
  // docs/SECURITY.md; a sanitizer build's RSS says nothing.
  Output o = capture("timeout 120 /usr/bin/python3 " E2E_SCRIPTS "/../hostile/hpack_amplification.py " +
                     std::to_string(E2E_PORT) + " " + std::to_string(pid) +
                     " --path /docs/a.txt --connections 4 --streams 20 --hold 0.5 --settle 0 2>&1");
  EXPECT_NE(o.out.find("4 connections, 80 streams"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("64 refused, 16 replies, GOAWAY none"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("concurrent fetch: 200"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace lantrel
