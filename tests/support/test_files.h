// Test support: temporary directories, files and child processes.
#pragma once

#include <sys/resource.h>

#include <string>
#include <string_view>
#include <vector>

namespace lantrel::test {

// TempDir: a fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // file: path joined with a relative name.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // write: creates (or replaces) a file with the given contents; returns its path.
  std::string write(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

// readFile: the whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);

// makeLocalhostCert: a self-signed P-256 certificate for "localhost" and
// its key, written to the two paths (parent directories are created).
bool makeLocalhostCert(const std::string& certPath, const std::string& keyPath);

// shell: runs a command with /bin/sh; returns its exit status (-1 on failure to run).
int shell(const std::string& command);

// ProcessResult: what a child process wrote and how it ended.
struct ProcessResult {
  int exitStatus = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
  // limits: /proc/PID/limits, read just before a child still running at
  // the end of its time is killed; empty otherwise.
  std::string limits;
};

// ProcessOptions: how the child is started.
struct ProcessOptions {
  // softNoFile: when not 0, the soft RLIMIT_NOFILE the child starts with.
  rlim_t softNoFile = 0;
  // environment: "NAME=value" entries; empty by default.
  std::vector<std::string> environment;
};

// runProcess: runs argv[0] with no arguments and options.environment,
// stdin closed, for at most timeoutMs (then killed).
ProcessResult runProcess(const std::string& program, int timeoutMs, const ProcessOptions& options = {});

}  // namespace lantrel::test
