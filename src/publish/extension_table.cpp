#include "publish/extension_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "publish/media_type_lines.h"
#include "publish/unicode_text.h"

namespace lantrel {

namespace {

struct BuiltIn {
  std::string_view extension, type;
};

// Stored before the host's files so that these common types do not depend
// on what the host has installed.
constexpr BuiltIn builtInTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// LineReader: the lines of an open file, each without its line feed and a
// carriage return before it. The last line counts without a line feed.
class LineReader {
 public:
  enum class Status { line, end, error };

  // One byte more than the longest line, so that a final line without a line
  // feed may take the whole limit and a longer one is still seen.
  static constexpr size_t capacity = maxMediaTypeLine + 1;

  explicit LineReader(int fd) : fd_(fd), buf_(new char[capacity]) {}

  Status next(std::string_view& line) {
    for (;;) {
      if (const void* lf = std::memchr(buf_.get() + begin_, '\n', end_ - begin_)) {
        size_t pos = static_cast<size_t>(static_cast<const char*>(lf) - buf_.get());
        if (pos + 1 - begin_ > maxMediaTypeLine) return Status::error;  // line too long
        line = take(pos, pos + 1);
        return Status::line;
      }
      if (eof_) {
        if (begin_ == end_) return Status::end;
        line = take(end_, end_);
        return Status::line;
      }
      if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ == capacity) return Status::error;  // line too long
      ssize_t n = ::read(fd_, buf_.get() + end_, capacity - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::error;
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  std::string_view take(size_t lineEnd, size_t nextBegin) {
    std::string_view line(buf_.get() + begin_, lineEnd - begin_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    begin_ = nextBegin;
    return line;
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

// forEachLine: opens path and calls f for every line until the end, a read
// error or an overlong line. False when the file cannot be opened.
template <typename F>
bool forEachLine(const std::string& path, F&& f) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  LineReader reader(fd);
  std::string_view line;
  while (reader.next(line) == LineReader::Status::line) f(line);
  ::close(fd);
  return true;
}

}  // namespace

const MediaTypeFiles& hostMediaTypeFiles() {
  static const MediaTypeFiles files{
      {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"},
  };
  return files;
}

void ExtensionTable::store(std::string_view extension, std::string_view typeText) {
  std::optional<std::string> value = mediaTypeValue(typeText);
  if (!value) return;
  folded_.insert_or_assign(unicodeLower(extension), *value);
  exact_.insert_or_assign(std::string(extension), std::move(*value));
}

bool ExtensionTable::hasExact(std::string_view extension) const { return exact_.find(extension) != exact_.end(); }

std::string_view ExtensionTable::lookup(std::string_view extension) const {
  if (auto it = exact_.find(extension); it != exact_.end()) return it->second;
  // unicodeLower maps only A-Z when every byte is ASCII, so the common
  // ASCII extension is folded on the stack; the table's own keys were
  // folded once, when stored.
  char ascii[64];
  bool plain = extension.size() <= sizeof ascii;
  for (size_t i = 0; plain && i < extension.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(extension[i]);
    if (c >= 0x80) plain = false;
    else ascii[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  const auto it =
      plain ? folded_.find(std::string_view(ascii, extension.size())) : folded_.find(unicodeLower(extension));
  return it != folded_.end() ? std::string_view(it->second) : std::string_view();
}

bool ExtensionTable::readGlobs2(const std::string& path) {
  return forEachLine(path, [this](std::string_view line) {
    auto entry = parseGlobs2Line(line);
    // The first line for an extension wins (the file is sorted by falling
    // weight), and the built-in rows win over every line.
    if (entry && !hasExact(entry->extension)) store(entry->extension, entry->type);
  });
}

bool ExtensionTable::readMimeTypes(const std::string& path) {
  return forEachLine(path, [this](std::string_view line) {
    auto parsed = parseMimeTypesLine(line);
    if (!parsed) return;
    std::string extension;
    for (std::string_view e : parsed->extensions) {
      extension.assign(1, '.');
      extension += e;
      store(extension, parsed->type);
    }
  });
}

ExtensionTable loadExtensionTable(const MediaTypeFiles& files) {
  ExtensionTable table;
  for (const BuiltIn& b : builtInTypes) table.store(b.extension, b.type);
  for (const std::string& path : files.globs2)
    if (table.readGlobs2(path)) return table;
  for (const std::string& path : files.mimeTypes) (void)table.readMimeTypes(path);
  return table;
}

std::string_view extensionType(std::string_view extension) {
  // A function-local static is initialised exactly once; concurrent first
  // callers wait for it, later ones pay only the guard's acquire load.
  static const ExtensionTable table = loadExtensionTable(hostMediaTypeFiles());
  // The table never changes once loaded, so the answer for the extension
  // looked up last on this thread stands; a site's files mostly share a few.
  struct Last {
    char text[16];
    size_t size = 0;
    bool held = false;
    std::string_view type;
  };
  thread_local Last last;
  if (last.held && extension.size() == last.size && std::memcmp(extension.data(), last.text, last.size) == 0) return last.type;
  const std::string_view type = table.lookup(extension);
  if (!extension.empty() && extension.size() <= sizeof last.text) {
    std::memcpy(last.text, extension.data(), extension.size());
    last.size = extension.size();
    last.type = type;
    last.held = true;
  }
  return type;
}

}  // namespace lantrel
