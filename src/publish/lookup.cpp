#include "publish/lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "publish/path_helpers.h"
#include "publish/unicode_text.h"
#include "transport/close_batch.h"

namespace lantrel {

FileHandle::FileHandle(int fd, DescriptorAccount* account) : fd_(fd), account_(account) {
  if (fd_ >= 0) descriptors::fileOpened(account_);
}

FileHandle::~FileHandle() {
  if (fd_ < 0) return;
  // The connection's share drops now; the process-wide count when the
  // descriptor is really closed (at the end of the worker's pass).
  if (account_) --account_->files;
  closes::closeFile(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      if (account_) --account_->files;
      closes::closeFile(fd_);
    }
    fd_ = o.fd_;
    account_ = o.account_;
    o.fd_ = -1;
    o.account_ = nullptr;
  }
  return *this;
}

namespace {

std::string_view finalComponent(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string OpenedEntry::fullPath() const {
  std::string joined(root);
  joined += '/';
  joined += rel;
  return lexicalClean(joined);
}

std::string OpenedEntry::finalName() const {
  // rel is clean and never climbs, so the joined path ends in rel's last
  // element, or in the root's own when rel is the root itself.
  if (rel != ".") return std::string(finalComponent(rel));
  return std::string(finalComponent(fullPath()));
}

OpenedEntry openUnderRoot(std::string_view root, std::string_view name, DescriptorAccount* account) {
  thread_local std::string joined, cleaned;
  OpenedEntry out;
  out.root = root;
  joined.assign(1, '/');
  joined += name;
  lexicalCleanInto(joined, cleaned);
  out.rel.assign(cleaned, 1);
  if (out.rel.empty()) out.rel = ".";
  if (!isValidUtf8(out.rel) || out.rel.find('\0') != std::string::npos) {
    out.invalidPath = true;
    return out;
  }
  joined.assign(root);
  joined += '/';
  joined += out.rel;
  lexicalCleanInto(joined, cleaned);
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer and
  // stall the request; it has no effect on regular files and directories.
  // O_NOCTTY: a terminal device named under the root must never become the
  // process's controlling terminal.
  int fd = ::open(cleaned.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  out.file = FileHandle(fd, account);
  return out;
}

namespace {

// statusOf: fstat of a descriptor. glibc implements fstat as fstatat with an
// empty path and AT_EMPTY_PATH, and the kernel reads that path from user
// memory on every request before it sees it is empty; the fstat system call
// itself takes the descriptor alone. Where the kernel's stat structure is
// glibc's (64-bit x86 and ARM), that call is made directly.
int statusOf(int fd, struct stat& st) {
#if defined(SYS_fstat) && (defined(__x86_64__) || defined(__aarch64__))
  return static_cast<int>(::syscall(SYS_fstat, fd, &st));
#else
  return ::fstat(fd, &st);
#endif
}

}  // namespace

bool readStatus(int fd, FileStatus& out, int& err) {
  struct stat st;
  if (statusOf(fd, st) != 0) {
    err = errno;
    return false;
  }
  out.directory = S_ISDIR(st.st_mode);
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<int64_t>(st.st_size);
  out.modified = Timestamp{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  return true;
}

namespace {

constexpr FailureReply notFound{"404 page not found", 404};
constexpr FailureReply forbidden{"403 Forbidden", 403};
constexpr FailureReply internalError{"500 Internal Server Error", 500};

// componentNotDirectory: walks fullPath from the file-system root; true when
// some component's status (links followed) is not a directory. A component
// whose status cannot be read ends the walk.
bool componentNotDirectory(const std::string& fullPath) {
  std::string prefix;
  size_t start = 0;
  while (start < fullPath.size()) {
    size_t slash = fullPath.find('/', start);
    if (slash == std::string::npos) slash = fullPath.size();
    if (slash > start) {
      prefix += '/';
      prefix.append(fullPath, start, slash - start);
      struct stat st;
      if (::stat(prefix.c_str(), &st) != 0) return false;
      if (!S_ISDIR(st.st_mode)) return true;
    }
    start = slash + 1;
  }
  return false;
}

}  // namespace

FailureReply classifyOpenFailure(int err, const OpenedEntry& entry, bool walk) {
  if (entry.invalidPath) return internalError;
  if (err == ENOENT) return notFound;
  if (err == EACCES || err == EPERM) return forbidden;
  // A socket, or a device node with no device behind it, cannot be opened as
  // a file; like every entry that is neither a file nor a directory it is
  // refused rather than reported as missing.
  if (err == ENXIO) return forbidden;
  // Out of descriptors or memory: the entry may well exist, and the walk
  // below would call an existing file missing (its last component is not a
  // directory), a reply that caches may keep. The failure is the server's.
  if (err == EMFILE || err == ENFILE || err == ENOMEM) return internalError;
  // ENOTDIR and the like: a file standing where a directory was expected
  // means the path names nothing.
  if (walk && componentNotDirectory(entry.fullPath())) return notFound;
  return internalError;
}

std::string_view lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace lantrel
