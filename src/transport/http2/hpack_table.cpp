#include "transport/http2/hpack_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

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

namespace {

// The first index of each distinct static name, by the name's length: a
// reply's fields each compare with a handful of names instead of scanning
// the table.
constexpr size_t longestStaticName = 27, namesPerLength = 8;
struct StaticNameIndex {
  std::array<std::array<uint8_t, namesPerLength>, longestStaticName + 1> first{};
  std::array<uint8_t, longestStaticName + 1> count{};
};

constexpr StaticNameIndex makeStaticNameIndex() {
  StaticNameIndex x;
  for (uint32_t i = 0; i < staticTableSize; ++i) {
    const std::string_view name = staticEntries[i].name;
    if (i > 0 && staticEntries[i - 1].name == name) continue;
    x.first[name.size()][x.count[name.size()]++] = static_cast<uint8_t>(i + 1);
  }
  return x;
}

constexpr StaticNameIndex staticNameIndex = makeStaticNameIndex();

}  // namespace

StaticMatch findStatic(std::string_view name, std::string_view value) {
  // Entries with the same name are adjacent.
  StaticMatch m;
  if (name.size() > longestStaticName) return m;
  const uint8_t count = staticNameIndex.count[name.size()];
  for (uint8_t k = 0; k < count; ++k) {
    const uint32_t first = staticNameIndex.first[name.size()][k];
    if (staticEntries[first - 1].name != name) continue;
    m.name = first;
    for (uint32_t i = first - 1; i < staticTableSize && staticEntries[i].name == name; ++i)
      if (staticEntries[i].value == value) {
        m.exact = i + 1;
        break;
      }
    break;
  }
  return m;
}

void DynamicTable::add(std::string_view name, std::string_view value) {
  const size_t need = entrySize(name, value);
  if (need > maxSize_) {
    evictTo(0);
    return;
  }
  // A name (or value) taken from an entry may be evicted and overwritten
  // below; it is set aside first. The string keeps its storage, so a
  // client that names a table entry in each literal costs one copy.
  const bool nameInside = inText(name), valueInside = inText(value);
  if (nameInside || valueInside) {
    aliased_.clear();
    if (nameInside) aliased_.append(name);
    if (valueInside) aliased_.append(value);
    std::string_view a = aliased_;
    if (nameInside) {
      name = a.substr(0, name.size());
      a.remove_prefix(name.size());
    }
    if (valueInside) value = a;
  }
  evictTo(maxSize_ - need);
  const size_t octets = name.size() + value.size();
  if (text_.size() - end_ < octets) room(octets);
  char* p = text_.data() + end_;
  std::copy(name.begin(), name.end(), p);
  std::copy(value.begin(), value.end(), p + name.size());
  if (count_ == slots_.size()) {
    // The ring grows in order, newest first from index 0.
    std::vector<Slot> bigger(std::max<size_t>(8, 2 * slots_.size()));
    for (size_t i = 0; i < count_; ++i) bigger[i] = slots_[(head_ + i) & (slots_.size() - 1)];
    slots_.swap(bigger);
    head_ = 0;
  }
  head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
  slots_[head_] = Slot{static_cast<uint32_t>(end_), static_cast<uint32_t>(name.size()),
                       static_cast<uint32_t>(value.size())};
  ++count_;
  end_ += octets;
  size_ += need;
  if (aliased_.capacity() > 256) std::string().swap(aliased_);
}

void DynamicTable::setMaxSize(uint32_t maxSize) {
  maxSize_ = maxSize;
  evictTo(maxSize);
}

void DynamicTable::evictTo(size_t limit) {
  while (size_ > limit) {
    const Slot& old = slots_[(head_ + count_ - 1) & (slots_.size() - 1)];
    size_ -= old.nameLength + old.valueLength + entryOverhead;
    begin_ = old.at + old.nameLength + old.valueLength;
    --count_;
  }
}

bool DynamicTable::inText(std::string_view s) const {
  const std::less<const char*> before;
  return !s.empty() && !text_.empty() && !before(s.data(), text_.data()) &&
         before(s.data(), text_.data() + text_.size());
}

void DynamicTable::room(size_t octets) {
  // The entries' text is at most the limit (each entry also counts 32
  // octets it does not store), so the buffer stays within twice the
  // largest limit the table has had.
  const size_t live = end_ - begin_;
  const size_t want = 2 * (live + octets);
  if (want > text_.size()) {
    const size_t grown = std::min(text_.size() + text_.size() / 2, size_t{2} * maxSize_);
    std::vector<char> bigger(std::max({want, grown, size_t{256}}));
    if (live > 0) std::memcpy(bigger.data(), text_.data() + begin_, live);
    text_.swap(bigger);
  } else if (live > 0) {
    std::memmove(text_.data(), text_.data() + begin_, live);
  }
  for (size_t i = 0; i < count_; ++i) slots_[(head_ + i) & (slots_.size() - 1)].at -= static_cast<uint32_t>(begin_);
  begin_ = 0;
  end_ = live;
}

}  // namespace lantrel::hpack
