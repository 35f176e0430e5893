// FilePublisher: serves the document root: files, index files, listings,
// redirects and file errors.
#pragma once

#include <string>

#include "publish/multipart.h"
#include "transport/handler.h"

namespace lantrel {

// indexName: the file that stands in for its directory.
inline constexpr std::string_view indexName = "index.html";

class FilePublisher : public Handler {
 public:
  // FilePublisher: publishes the tree under root; the root is not examined
  // here, a missing root only shows in replies. random supplies multipart
  // boundaries.
  explicit FilePublisher(std::string root, RandomFill random = secureRandom)
      : root_(std::move(root)), random_(random) {}

  // handle: looks the request path up beneath the root afresh and answers
  // with the file, the directory's index file or listing, a redirect ("./"
  // for a path ending in /index.html, the slash added to a directory or
  // taken from a file), or a file error (404, 403, 500). Every file opened
  // is given back before handle returns (on a worker the descriptor itself
  // closes at the end of that pass of its event loop; see close_batch.h).
  asio::awaitable<void> handle(ReplyWriter& w, Request& r) override;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  RandomFill random_;
};

}  // namespace lantrel
