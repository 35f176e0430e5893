/*
 * Scratch directories, whole-file reads, shell commands, throwaway certificates and child
 * processes for tests. TempDir owns a directory that the other helpers write into.
 * makeLocalhostCert calls the openssl command line through shell. runProcess forks and execs a
 * program, then drains its stdout and stderr through two pipes until both close or its time runs
 * out, and reaps it.
 */
#include "support/test_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lantrel::test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/lantrel-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  // Directories made unreadable by a test must be opened up before removal.
  shell("chmod -R u+rwx '" + path_ + "' 2>/dev/null");
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view contents) const {
  std::string p = file(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return p;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int shell(const std::string& command) {
  int rc = std::system(command.c_str());
  // std::system gives -1 when no shell could be started; a shell ended by a signal also maps to
  // -1, so -1 does not tell those apart.
  if (rc == -1) return -1;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool makeLocalhostCert(const std::string& certPath, const std::string& keyPath) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(certPath).parent_path(), ec);
  std::filesystem::create_directories(std::filesystem::path(keyPath).parent_path(), ec);
  // The key is written without a passphrase, and openssl's output is discarded, so only its exit
  // status reports success.
  return shell("openssl req -x509 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
               "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout '" + keyPath + "' -out '" + certPath +
               "' >/dev/null 2>&1") == 0;
}

ProcessResult runProcess(const std::string& program, int timeoutMs, const ProcessOptions& options) {
  ProcessResult result;
  int outPipe[2], errPipe[2];
  // Both pipes are close-on-exec: the program keeps only the copies dup2 puts on 1 and 2, because
  // dup2 clears that flag on the new descriptor.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return result;
  // Built before the fork: the child of a threaded process must not allocate.
  std::vector<char*> envp;
  for (const auto& e : options.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // The limit is set in the child between fork and execve, so the program starts under it while
    // the test process keeps its own.
    if (options.softNoFile != 0) {
      rlimit lim{};
      ::getrlimit(RLIMIT_NOFILE, &lim);
      // Only the soft limit changes; the hard limit stays, so the program may raise the soft one
      // back up to it.
      lim.rlim_cur = options.softNoFile;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // argv holds the program path alone, and envp is exactly options.environment, so the program
    // inherits no variables.
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The limits file is read while the child is still alive, then the child is killed; waitpid
    // then sees a signal, so exitStatus is -1.
    if (left.count() <= 0) {
      result.limits = readFile("/proc/" + std::to_string(pid) + "/limits");
      ::kill(pid, SIGKILL);
      break;
    }
    // A poll error or timeout loops back; the next pass recomputes the time left and takes the
    // kill branch once it reaches zero.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, so a pipe whose writer has closed is read once more; that read returns
      // 0, which closes it and lowers open.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  // After a kill one or both pipes may still be open here.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace lantrel::test
