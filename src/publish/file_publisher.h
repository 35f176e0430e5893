// FilePublisher: serves the document root: files, index files, listings,
// redirects and file errors.
#pragma once

#include <string>

#include "transport/handler.h"

namespace lantrel {

class FilePublisher : public Handler {
 public:
  // FilePublisher: publishes the tree under root; the root is not examined
  // here, a missing root only shows in replies.
  explicit FilePublisher(std::string root) : root_(std::move(root)) {}

  asio::awaitable<void> handle(ReplyWriter& w, Request& r) override;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace lantrel
