#include "transport/http2/hpack_table.h"

#include <array>

namespace lantrel::hpack {

namespace {

constexpr std::array<StaticEntry, staticTableSize> staticEntries = {{
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};

}  // namespace

const StaticEntry& staticEntry(uint32_t index) {
  return staticEntries[index - 1];
}

StaticMatch findStatic(std::string_view name, std::string_view value) {
  // Entries with the same name are adjacent; the table is small enough that
  // a scan beats any index structure.
  StaticMatch m;
  for (uint32_t i = 0; i < staticTableSize; ++i) {
    const StaticEntry& e = staticEntries[i];
    if (e.name.size() != name.size() || e.name != name) {
      if (m.name != 0) break;
      continue;
    }
    if (m.name == 0) m.name = i + 1;
    if (e.value == value) {
      m.exact = i + 1;
      break;
    }
  }
  return m;
}

void DynamicTable::add(std::string_view name, std::string_view value) {
  const size_t need = entrySize(name, value);
  if (need > maxSize_) {
    evictTo(0);
    return;
  }
  // Copy before evicting: name may point into an entry about to go.
  Entry e{std::string(name), std::string(value)};
  evictTo(maxSize_ - need);
  entries_.push_front(std::move(e));
  size_ += need;
}

void DynamicTable::setMaxSize(uint32_t maxSize) {
  maxSize_ = maxSize;
  evictTo(maxSize);
}

void DynamicTable::evictTo(size_t limit) {
  while (size_ > limit) {
    const Entry& old = entries_.back();
    size_ -= entrySize(old.name, old.value);
    entries_.pop_back();
  }
}

}  // namespace lantrel::hpack
