#include "publish/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "publish/block_sender.h"
#include "publish/path_helpers.h"
#include "publish/reply_forms.h"
#include "transport/log.h"
#include "transport/result.h"
#include "transport/system_error.h"

namespace lantrel {

namespace {

struct Entry {
  std::string name;
  bool directory;
};

// readEntries: every entry of the directory, in the order the file system
// gives them. The directory flag is the entry's own type, links not
// followed, so a link to a directory is listed as a plain name.
Result<std::vector<Entry>> readEntries(int dirFd, const std::string& fullPath) {
  const auto failure = [&](int err) { return Error{"readdirent " + fullPath + ": " + errnoText(err)}; };
  // The stream takes ownership of the descriptor it is given, so give it a
  // duplicate and leave the caller's open file alone.
  int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return failure(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return failure(err);
  }
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return failure(err);
      return entries;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool directory = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      // Some file systems report no type: read the entry's own status.
      struct stat st;
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was read
      } else {
        directory = S_ISDIR(st.st_mode);
      }
    }
    entries.push_back({std::string(name), directory});
  }
}

}  // namespace

std::string listingLink(std::string_view n) {
  if (n == "*") return "*";
  std::string link = pathEncode(n);
  // "a:b" would be read as a URL with the scheme "a".
  if (link.substr(0, link.find('/')).find(':') != std::string::npos) link.insert(0, "./");
  return link;
}

asio::awaitable<void> directoryListing(ReplyWriter& w, const Request&, int dirFd, const std::string& fullPath) {
  auto entries = readEntries(dirFd, fullPath);
  if (!entries) {
    logLine("http: error reading directory: " + entries.error().message);
    co_await errorReply(w, "Error reading directory", 500);
    co_return;
  }
  // std::string compares with char_traits<char>::compare, which is memcmp:
  // unsigned bytes, no locale.
  std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  w.headers().set("Content-Type", "text/html; charset=utf-8");
  BlockSender sender(w);
  if (!co_await sender.append("<!doctype html>\n"
                              "<meta name=\"viewport\" content=\"width=device-width\">\n"
                              "<pre>\n"))
    co_return;
  std::string line;
  for (const Entry& e : *entries) {
    std::string n = e.name;
    if (e.directory) n.push_back('/');
    line = "<a href=\"";
    line += listingLink(n);
    line += "\">";
    line += escapeHtml(n);
    line += "</a>\n";
    if (!co_await sender.append(line)) co_return;
  }
  if (!co_await sender.append("</pre>\n")) co_return;
  (void)co_await sender.finish();
}

}  // namespace lantrel
