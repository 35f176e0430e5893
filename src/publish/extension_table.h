// The extension-to-type table: built-in rows plus the host's media-type
// files, loaded once per process on first use and read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lantrel {

// MediaTypeFiles: the media-type files to load, each list in the order tried.
struct MediaTypeFiles {
  std::vector<std::string> globs2;
  std::vector<std::string> mimeTypes;
};

// hostMediaTypeFiles: the fixed host paths: /usr/local/share/mime/globs2 and
// /usr/share/mime/globs2, then /etc/mime.types, /etc/apache2/mime.types,
// /etc/apache/mime.types and /etc/httpd/conf/mime.types.
const MediaTypeFiles& hostMediaTypeFiles();

// maxMediaTypeLine: the longest line, line end included, that a media-type
// file may hold; a longer one ends the reading of that file (the entries
// stored before it stay), so a file without line ends cannot grow a buffer
// without bound.
inline constexpr size_t maxMediaTypeLine = 65536;

// ExtensionTable: two maps written together, one keyed by the extension
// exactly as its source wrote it and one by its Unicode lower-cased form.
class ExtensionTable {
 public:
  // store: validates the type text (mediaTypeValue) and writes both maps,
  // replacing earlier values; an invalid type text is dropped.
  void store(std::string_view extension, std::string_view typeText);
  // hasExact: whether the exact map holds the extension.
  bool hasExact(std::string_view extension) const;
  // lookup: the exact map's value, else the folded map's value for the
  // folded extension, else "". The view lives as long as the table.
  std::string_view lookup(std::string_view extension) const;
  size_t size() const { return exact_.size(); }

  // readGlobs2 / readMimeTypes: store the entries of one file by the rules of
  // its format. False when it cannot be opened; a read failure or an
  // overlong line ends the file early, keeping what was stored (true).
  bool readGlobs2(const std::string& path);
  bool readMimeTypes(const std::string& path);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
  Map exact_;
  Map folded_;
};

// loadExtensionTable: the built-in rows, then the first globs2 file that
// opens (and nothing else), or, when none opens, every mime.types file that
// opens, in order.
ExtensionTable loadExtensionTable(const MediaTypeFiles& files);

// extensionType: the Content-Type for a file-name extension ("." included)
// from the process-wide table, or "" when it has none. The first call loads
// the table from the host's files; callers that arrive meanwhile wait, and
// later lookups take no lock.
std::string_view extensionType(std::string_view extension);

}  // namespace lantrel
