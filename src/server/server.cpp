#include "server/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "server/accept_loop.h"
#include "transport/descriptor_share.h"
#include "transport/tls/crypto.h"
#include "transport/tls/listener.h"

namespace lantrel {

std::string startupLine(const Settings& s) {
  return "Serving lantrel on " + s.addr + " (root=" + s.root + ", cert=" + s.certFile + ")";
}

bool raiseDescriptorLimit() {
  // Every connection, and every file it is sending, holds a descriptor; the
  // soft limit inherited from a shell (often 1024) would make accept fail
  // long before memory or the hard limit does.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur == lim.rlim_max) return true;
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel refuses an unlimited descriptor count; fs.nr_open is the
    // most it allows.
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long nrOpen = 0;
    if (!(in >> nrOpen) || nrOpen <= lim.rlim_cur) return false;
    want = static_cast<rlim_t>(nrOpen);
  }
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

Server::Server(Settings settings, unsigned workers)
    : settings_(std::move(settings)), publisher_(settings_.root), dispatcher_(publisher_), runtime_(workers) {}

Server::~Server() { runtime_.stop(); }

Result<void> Server::open() {
  // Algorithms are fetched and the AES hardware flag decided once, before
  // the first connection, so no handshake pays for it.
  if (auto crypto = tls::initCrypto(); !crypto) return crypto.error();
  // The limit in force (raised at start-up, if it could be) decides when
  // connections holding many files are held back.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    descriptors::limit.store(static_cast<size_t>(lim.rlim_cur), std::memory_order_relaxed);
  auto fd = openListener(settings_.addr);
  if (!fd) return fd.error();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  protocol_ = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listenerText_ = listenerAddressText(*fd);

  auto kp = loadKeyPair(settings_.certFile, settings_.keyFile);
  if (!kp) {
    ::close(*fd);
    return kp.error();
  }
  keyPair_ = std::move(*kp);
  acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(runtime_.worker(0), protocol_, *fd);
  context_.keyPair = &*keyPair_;
  context_.handler = &dispatcher_;
  context_.ticketKeys = &ticketKeys_;
  return {};
}

void Server::handOver(int fd, std::string peer) {
  const size_t i = runtime_.next();
  asio::io_context& worker = runtime_.worker(i);
  auto start = [this, fd, &worker, peer = std::move(peer)]() mutable {
    asio::ip::tcp::socket socket(worker);
    std::error_code ec;
    socket.assign(protocol_, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    asio::co_spawn(worker, serveConnection(std::move(socket), std::move(peer), context_), asio::detached);
  };
  // The accept loop runs on worker 0: a connection for it starts at once
  // (its handshake runs until it first waits), with no trip through the
  // queue and no poll of the reactor before it.
  if (i == 0)
    start();
  else
    asio::post(worker, std::move(start));
}

Error Server::serve() {
  Error result{"http: server not open"};
  if (!acceptor_) return result;
  asio::co_spawn(
      runtime_.worker(0),
      acceptLoop(*acceptor_, listenerText_, [this](int fd, std::string peer) { handOver(fd, std::move(peer)); }),
      [this, &result](std::exception_ptr ep, Error e) {
        result = ep ? Error{"http: accept loop failed"} : std::move(e);
        std::error_code ec;
        acceptor_->close(ec);
        runtime_.stop();
      });
  runtime_.runAll();
  return result;
}

void Server::stop() {
  stopping_ = true;
  if (acceptor_) {
    asio::post(runtime_.worker(0), [this] {
      std::error_code ec;
      acceptor_->cancel(ec);
    });
  }
}

}  // namespace lantrel
