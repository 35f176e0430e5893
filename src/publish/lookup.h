// The lookup beneath the document root: opening a cleaned request path and
// turning open failures into replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/descriptor_share.h"
#include "transport/http_date.h"

namespace lantrel {

// FileHandle: an owned file descriptor, closed on destruction. While open
// it is counted among the process's descriptors, and in the account of the
// connection whose request opened it, if any.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd, DescriptorAccount* account = nullptr);
  ~FileHandle();
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_), account_(o.account_) {
    o.fd_ = -1;
    o.account_ = nullptr;
  }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  DescriptorAccount* account_ = nullptr;
};

// invalidPathText: the failure of a path that is not valid UTF-8 or holds NUL.
inline constexpr std::string_view invalidPathText = "http: invalid or unsafe file path";

// OpenedEntry: the result of openUnderRoot: the open file, or the failure
// (err holds the errno value; invalidPath marks a refused name). The path
// is kept as the root and the cleaned relative name, and joined only when
// a failure or a listing needs it.
struct OpenedEntry {
  FileHandle file;
  std::string_view root;  // as given to openUnderRoot, which must outlive this
  std::string rel;        // cleaned, without a leading "/"; "." for the root itself
  int err = 0;
  bool invalidPath = false;
  bool ok() const { return file.valid(); }
  // fullPath: root joined with rel, lexically cleaned.
  std::string fullPath() const;
  // finalName: the final component of fullPath.
  std::string finalName() const;
};

// openUnderRoot: opens root joined with the cleaned name for reading,
// following symbolic links everywhere (also out of the root). Opening never
// blocks: a named pipe opens at once, and what the entry is gets decided by
// its status afterwards. The joined path is built in per-thread storage, so
// a warm lookup of a short name allocates nothing.
// account: the requesting connection's, charged while the file is open.
OpenedEntry openUnderRoot(std::string_view root, std::string_view name, DescriptorAccount* account = nullptr);

// FileStatus: what a lookup needs of an open file's status.
struct FileStatus {
  bool directory = false;
  bool regular = false;
  int64_t size = 0;
  Timestamp modified;
};

// readStatus: the status of an open file, or the errno value (returned in
// err, with false) when it cannot be read.
bool readStatus(int fd, FileStatus& out, int& err);

// FailureReply: the text and status of a failed lookup.
struct FailureReply {
  std::string_view text;
  int status;
  bool operator==(const FailureReply&) const = default;
};

// classifyOpenFailure: 404 "404 page not found" for a missing entry, 403
// "403 Forbidden" for a refusal by permissions (or an entry that cannot be
// opened as a file at all: a socket, a device without a driver), 500 "500
// Internal Server Error" for a refused name (invalidPath), exhausted
// descriptors or memory, and everything else. With walk, a failure of
// another kind becomes 404 when a component
// of the entry's full path (read from the file-system root, following
// links) is not a directory; the path is joined only then.
FailureReply classifyOpenFailure(int err, const OpenedEntry& entry, bool walk);

// lastElement: the text after the last "/" once trailing slashes are
// removed; "/" for a path of slashes only (or an empty one).
std::string_view lastElement(std::string_view path);

}  // namespace lantrel
