#include "publish/content_type.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "publish/extension_table.h"
#include "publish/media_type_lines.h"
#include "transport/sniff.h"

namespace lantrel {

Result<std::string_view> fileContentType(std::string_view name, int fd) {
  if (std::string_view type = extensionType(extensionOf(name)); !type.empty()) return type;

  uint8_t head[sniffBytes];
  size_t have = 0;
  while (have < sizeof head) {
    ssize_t n = ::read(fd, head + have, sizeof head - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error: sniff what we have
    have += static_cast<size_t>(n);
  }
  std::string_view type = sniffType(std::span<const uint8_t>(head, have));
  // The body is streamed from the start, so the sniffed bytes must be read again.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Error{std::string(rewindFailureText)};
  return type;
}

}  // namespace lantrel
