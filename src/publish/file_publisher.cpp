#include "publish/file_publisher.h"

#include "publish/directory_listing.h"
#include "publish/file_reply.h"
#include "publish/lookup.h"
#include "publish/path_helpers.h"
#include "publish/preconditions.h"
#include "publish/reply_forms.h"

namespace lantrel {

asio::awaitable<void> FilePublisher::handle(ReplyWriter& w, Request& r) {
  const std::string& u = r.url.path;
  const std::string name = lexicalClean(u);

  // A request naming the index file directly is sent to its directory, so
  // each document has one address. No file is touched for this.
  if (u.ends_with("/index.html")) {
    relativeRedirect(w, r, "./");
    co_return;
  }

  OpenedEntry entry = openUnderRoot(root_, name, r.descriptors);
  if (!entry.ok()) {
    FailureReply f = classifyOpenFailure(entry.err, entry, true);
    co_await fileErrorReply(w, f.text, f.status);
    co_return;
  }
  FileStatus status;
  int err = 0;
  if (!readStatus(entry.file.get(), status, err)) {
    FailureReply f = classifyOpenFailure(err, entry, false);
    co_await fileErrorReply(w, f.text, f.status);
    co_return;
  }
  // Named pipes, sockets and devices are not published: reading them could
  // block the request or never end.
  if (!status.directory && !status.regular) {
    co_await fileErrorReply(w, "403 Forbidden", 403);
    co_return;
  }

  // Relative redirects keep links inside a directory listing and its files
  // resolving against the right base. The element is encoded as the listing
  // encodes names, so the Location names the path that was found.
  const bool slashEnd = !u.empty() && u.back() == '/';
  if (status.directory && !slashEnd) {
    relativeRedirect(w, r, listingLink(std::string(lastElement(u)) + "/"));
    co_return;
  }
  if (!status.directory && slashEnd) {
    std::string_view b = lastElement(u);
    if (b == "/" || b == ".") {
      co_await fileErrorReply(w, "http: attempting to traverse a non-directory", 500);
      co_return;
    }
    relativeRedirect(w, r, "../" + (b == "*" ? std::string("*") : pathEncode(b)));
    co_return;
  }

  std::string fileName = entry.finalName();
  if (status.directory) {
    // Only a regular file stands in for its directory; anything else named
    // index.html leaves the directory to be listed.
    std::string indexPath = (name == "/" ? std::string() : name) + "/" + std::string(indexName);
    OpenedEntry index = openUnderRoot(root_, indexPath, r.descriptors);
    FileStatus indexStatus;
    if (index.ok() && readStatus(index.file.get(), indexStatus, err) && indexStatus.regular) {
      entry = std::move(index);
      status = indexStatus;
      fileName = indexName;
    }
  }

  if (status.directory) {
    if (modifiedSinceTest(r, status.modified) == Outcome::isFalse) {
      sendNotModified(w);
      co_return;
    }
    stampLastModified(w, status.modified);
    co_await directoryListing(w, r, entry.file.get(), entry.fullPath());
    co_return;
  }

  co_await fileReply(w, r, fileName, status.modified, status.size, entry.file.get(), random_);
  // entry's destructor closes the file; the multipart body, if any, was
  // produced inside fileReply and has finished.
}

}  // namespace lantrel
