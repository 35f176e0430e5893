#include "publish/content_type.h"

#include "publish/extension_table.h"
#include "publish/media_type_lines.h"
#include "transport/sniff.h"

namespace lantrel {

std::string_view fileContentType(std::string_view name, int fd, BlockSender& sender, size_t readAhead) {
  if (std::string_view type = extensionType(extensionOf(name)); !type.empty()) return type;
  // The first block of the body is read once: it is sniffed here and sent
  // from the sender's buffer.
  return sniffType(sender.readAhead(fd, readAhead));
}

}  // namespace lantrel
