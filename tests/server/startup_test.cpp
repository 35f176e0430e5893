// Start-up of the real lantrel binary, built with test settings (a fixed
// port and key files in the build tree).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "support/test_files.h"

namespace lantrel {
namespace {

const std::string startup =
    std::string("Serving lantrel on :") + std::to_string(FIXTURE_PORT) + " (root=" FIXTURE_ROOT ", cert=" FIXTURE_CERT ")";

// logMessages: the lines of a log with their "YYYY/MM/DD HH:MM:SS " stamps
// checked and removed.
std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    if (nl == std::string::npos) nl = log.size();
    std::string line = log.substr(pos, nl - pos);
    bool stamped = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
                   line[16] == ':' && line[19] == ' ';
    out.push_back(stamped ? line.substr(20) : "UNSTAMPED: " + line);
    pos = nl + 1;
  }
  return out;
}

// holdPort: a listening socket on the fixture port (IPv6 dual-stack), or -1.
int holdPort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(FIXTURE_PORT);
  a.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// makeKeys: a fresh P-256 key pair at the fixture's key paths.
bool makeKeys() { return test::makeLocalhostCert(FIXTURE_CERT, FIXTURE_KEY); }

bool portFree() {
  int fd = holdPort();
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(Startup, PortInUseGivesTwoLinesAndStatusOne) {
  int held = holdPort();
  if (held < 0) GTEST_SKIP() << "fixture port taken by another program";
  auto r = test::runProcess(FIXTURE_BINARY, 10000);
  ::close(held);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(logMessages(r.err),
            (std::vector<std::string>{startup, "listen tcp :" + std::to_string(FIXTURE_PORT) +
                                                   ": bind: address already in use"}));
}

TEST(Startup, MissingChainFileGivesTwoLinesAndStatusOne) {
  if (!portFree()) GTEST_SKIP() << "fixture port taken by another program";
  std::filesystem::remove_all(std::filesystem::path(FIXTURE_CERT).parent_path());
  auto r = test::runProcess(FIXTURE_BINARY, 10000);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(logMessages(r.err),
            (std::vector<std::string>{startup, "open " FIXTURE_CERT ": no such file or directory"}));
}

TEST(Startup, BadKeyFileGivesItsMessage) {
  if (!portFree()) GTEST_SKIP() << "fixture port taken by another program";
  ASSERT_TRUE(makeKeys());
  ASSERT_EQ(test::shell("cp " FIXTURE_CERT " " FIXTURE_KEY), 0);
  auto r = test::runProcess(FIXTURE_BINARY, 10000);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(logMessages(r.err),
            (std::vector<std::string>{startup,
                                      "tls: found a certificate rather than a key in the PEM for the private key"}));
}

// openFilesLimits: the soft and hard "Max open files" of a /proc/PID/limits text.
std::pair<std::string, std::string> openFilesLimits(const std::string& limits) {
  std::istringstream in(limits);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(Startup, WithGoodKeysItKeepsServing) {
  if (!portFree()) GTEST_SKIP() << "fixture port taken by another program";
  ASSERT_TRUE(makeKeys());
  // Started under a low soft descriptor limit, as from a shell: the server
  // lifts it to the hard limit, silently.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
  // The missing document root is not a start-up error. The process is
  // still running when the time runs out, and has written only its start-up line.
  auto r = test::runProcess(FIXTURE_BINARY, 1500, {.softNoFile = 256});
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(logMessages(r.err), std::vector<std::string>{startup});
  auto [soft, hard] = openFilesLimits(r.limits);
  EXPECT_FALSE(hard.empty()) << r.limits;
  if (hard != "unlimited") EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "256");
}

TEST(Startup, LibcryptoConfigurationIsNotRead) {
  if (!portFree()) GTEST_SKIP() << "fixture port taken by another program";
  ASSERT_TRUE(makeKeys());
  // A libcrypto configuration that would leave no algorithm to fetch: the
  // server takes nothing from its environment, so it starts and serves.
  test::TempDir dir;
  std::string conf = dir.write("fips-only.cnf", "openssl_conf = init\n[init]\nalg_section = evp\n[evp]\ndefault_properties = \"fips=yes\"\n");
  auto r = test::runProcess(FIXTURE_BINARY, 1500, {.environment = {"OPENSSL_CONF=" + conf}});
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(logMessages(r.err), std::vector<std::string>{startup});
}

}  // namespace
}  // namespace lantrel
