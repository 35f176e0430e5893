/*
 * Opens non-blocking TCP listening sockets for a listen address, choosing IPv4 or IPv6 from the
 * host text. An empty host becomes a dual-stack IPv6 socket when the system allows it. Which
 * stacks exist and the listen backlog are each worked out once per process and cached in
 * function-local statics. The backlog comes from the somaxconn sysctl through parseSomaxconn,
 * which falls back to 128 on anything unusable.
 */
#include "transport/tls/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transport/net_address.h"
#include "transport/system_error.h"

namespace lantrel {

namespace {

constexpr int defaultBacklog = 128;

struct StackSupport {
  bool ipv4 = false;
  bool ipv4Mapped = false;
};

// probeStack: whether IPv4 exists and whether an IPv6 socket can also carry
// IPv4 (mapped addresses). Probed once per process.
StackSupport probeStack() {
  StackSupport s;
  int fd4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd4 >= 0) {
    s.ipv4 = true;
    ::close(fd4);
  }
  int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd6 >= 0) {
    int off = 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    // Binding with IPV6_V6ONLY off to the IPv4-mapped loopback address, port zero, succeeds only
    // where an IPv6 socket can carry IPv4. The bound socket is closed right away.
    if (::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
        ::bind(fd6, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      s.ipv4Mapped = true;
    ::close(fd6);
  }
  return s;
}

const StackSupport& stackSupport() {
  // Initialised on first use, once, even with concurrent callers.
  static const StackSupport s = probeStack();
  return s;
}

bool kernelOlderThan41() {
  utsname u{};
  if (::uname(&u) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) < 2) return false;
  // A release of "4.0.9" gives 4 and 0 and so true. A release that doesn't parse counts as a newer
  // kernel.
  return major < 4 || (major == 4 && minor < 1);
}

int backlog() {
  static const int value = [] {
    std::optional<std::string> text;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
      char buf[64];
      if (std::fgets(buf, sizeof buf, f)) text = std::string(buf);
      std::fclose(f);
    }
    // Only the file's first line is read. A missing or unreadable file passes nullopt, which
    // parseSomaxconn turns into 128.
    return parseSomaxconn(text ? std::optional<std::string_view>(*text) : std::nullopt, kernelOlderThan41());
  }();
  return value;
}

}  // namespace

// Takes the first whitespace-delimited field. An empty field, a non-digit, zero, or a value
// reaching 0xFFFFFF gives 128. For example, "4096\n" gives 4096, and "200000" gives 65535 on a
// kernel older than 4.1.
int parseSomaxconn(std::optional<std::string_view> text, bool oldKernel) {
  if (!text) return defaultBacklog;
  std::string_view t = *text;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = 0;
  while (i < t.size() && isSpace(t[i])) ++i;
  size_t j = i;
  while (j < t.size() && !isSpace(t[j])) ++j;
  std::string_view field = t.substr(i, j - i);
  if (field.empty()) return defaultBacklog;
  long long n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return defaultBacklog;
    n = n * 10 + (c - '0');
    // Checked after every digit, so a long run of digits stops early instead of overflowing n.
    if (n >= 0xFFFFFF) return defaultBacklog;
  }
  if (n == 0) return defaultBacklog;
  if (n > 65535 && oldKernel) n = 65535;
  return static_cast<int>(n);
}

Result<int> openListener(std::string_view addr) {
  auto fail = [&](const char* call, int err) {
    return Error{"listen tcp " + std::string(addr) + ": " + call + ": " + errnoText(err)};
  };
  auto parsed = parseListenAddress(addr);
  if (!parsed) return Error{"listen tcp " + std::string(addr) + ": address " + std::string(addr) + ": invalid listen address"};

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family;
  bool dualStack = false;
  if (parsed->host.empty()) {
    const StackSupport& s = stackSupport();
    // Also true when IPv4 is absent, since an IPv6 socket is then the only choice.
    dualStack = s.ipv4Mapped || !s.ipv4;
    family = dualStack ? AF_INET6 : AF_INET;
  } else {
    // A colon marks an IPv6 literal; every other host is treated as IPv4.
    family = parsed->host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  }
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(parsed->port);
    a->sin6_addr = in6addr_any;
    if (!parsed->host.empty()) inet_pton(AF_INET6, parsed->host.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(parsed->port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    if (!parsed->host.empty()) inet_pton(AF_INET, parsed->host.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }

  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail("socket", errno);
  int on = 1, off = 0;
  // For a wildcard IPv6 listener, the option is set explicitly rather than left to the system
  // default.
  if (family == AF_INET6 && parsed->host.empty() &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? &off : &on, sizeof(int)) != 0) {
    int err = errno;
    ::close(fd);
    return fail("setsockopt", err);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    int err = errno;
    ::close(fd);
    return fail("setsockopt", err);
  }
  // Accepted sockets inherit these from the listener, which saves five
  // system calls on every connection.
  applyConnectionOptions(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  // The first listener to reach here reads and caches the backlog.
  if (::listen(fd, backlog()) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  return fd;
}

void applyConnectionOptions(int fd) {
  // Keepalive probes start after 15 s idle and repeat every 15 s. After 9 unanswered probes the
  // connection drops, about 150 s in all. Failures are ignored.
  int on = 1, idle = 15, interval = 15, count = 9;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string listenerAddressText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // "?" stands in for an address getsockname can't report.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return formatSocketAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace lantrel
