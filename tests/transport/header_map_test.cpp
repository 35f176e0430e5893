/*
 * Tests HeaderMap, which keeps header names in canonical form and entries in insertion order.
 * Every lookup and change canonicalises its key first, so spellings that differ only in case reach
 * one entry. A cleared map is refilled without showing old contents, and a map frozen into a
 * target copies its contents there before its first change.
 */
#include <gtest/gtest.h>

#include "transport/header_map.h"

namespace lantrel {
namespace {

TEST(HeaderMap, CanonicalForm) {
  // Canonical form uppercases the first letter and each letter after a hyphen and lowercases the
  // rest; the rows with a space, a colon or a non-ASCII byte come back unchanged, and empty stays
  // empty.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},   {"CONTENT-TYPE", "Content-Type"}, {"cOnTeNt-TyPe", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"}, {"ETag", "Etag"},         {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},                   {"-x", "-X"},                     {"foo bar", "foo bar"},
      {"foo:bar", "foo:bar"},             {"näme", "näme"},                 {"", ""},
  };
  for (auto [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(canonicalHeaderKey(in), want);
  }
}

TEST(HeaderMap, EveryOperationCanonicalisesAndKeepsOrder) {
  HeaderMap h;
  h.add("content-type", "a");
  // Adding under another spelling appends to the same entry rather than making a second one.
  h.add("CONTENT-TYPE", "b");
  h.set("x-one", "1");
  EXPECT_EQ(h.get("Content-Type"), "a");
  ASSERT_NE(h.values("content-TYPE"), nullptr);
  EXPECT_EQ(*h.values("content-type"), (std::vector<std::string>{"a", "b"}));
  // set drops every earlier value and keeps only the new one.
  h.set("Content-type", "c");
  EXPECT_EQ(*h.values("content-type"), std::vector<std::string>{"c"});
  // A missing key reads as the empty string.
  EXPECT_EQ(h.get("absent"), "");
  h.remove("CONTENT-type");
  EXPECT_FALSE(h.has("Content-Type"));
  ASSERT_EQ(h.size(), 1u);
  // The remaining entry's stored name is the canonical form, not the spelling passed to set.
  EXPECT_EQ(h.entries()[0].name, "X-One");
}

TEST(HeaderMap, ReusedStorageNeverLeaksOldContents) {
  HeaderMap h;
  h.add("accept", "text/html, application/xhtml+xml");
  h.add("Accept", "second");
  h.set("x-long-header-name-for-testing", "v");
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_FALSE(h.has("Accept"));
  // Refilled from the kept storage: only the new contents show.
  h.add("host", "example.com");
  h.set("Cache-Control", "no-cache");
  h.add("cache-control", "no-store");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.entries()[0].name, "Host");
  EXPECT_EQ(h.entries()[0].values, std::vector<std::string>{"example.com"});
  EXPECT_EQ(h.entries()[1].name, "Cache-Control");
  EXPECT_EQ(h.entries()[1].values, (std::vector<std::string>{"no-cache", "no-store"}));
  h.remove("HOST");
  // After Host is removed, Date becomes the second entry and must carry only its own value, none
  // left over from earlier contents.
  h.add("Date", "today");
  EXPECT_EQ(h.entries()[1].values, std::vector<std::string>{"today"});
  // Assignment copies the entries exactly, whatever the target held.
  HeaderMap other;
  other.add("a", "1");
  other.add("b", "2");
  other.add("b", "3");
  other.add("c", "4");
  // The target held three entries with four values; after assignment none of them may remain.
  other = h;
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other.get("Cache-Control"), "no-cache");
  EXPECT_EQ(*other.values("date"), std::vector<std::string>{"today"});
  EXPECT_FALSE(other.has("B"));
  HeaderMap copy(other);
  EXPECT_EQ(copy.entries().size(), 2u);
  EXPECT_EQ(copy.get("Date"), "today");
}

TEST(HeaderMap, FrozenMapIsCopiedOutBeforeItsFirstChange) {
  HeaderMap base;
  base.add("Content-Type", "text/plain");
  base.add("Accept-Ranges", "bytes");
  base.add("Accept-Ranges", "none");
  // Each way of changing a frozen map leaves the target with the contents
  // from before the change; reading leaves the freeze alone.
  const std::pair<const char*, void (*)(HeaderMap&)> changes[] = {
      {"set", [](HeaderMap& h) { h.set("content-type", "text/html"); }},
      {"add", [](HeaderMap& h) { h.add("X-Late", "1"); }},
      {"addCanonical", [](HeaderMap& h) { h.addCanonical("X-Late", "1"); }},
      {"remove", [](HeaderMap& h) { h.remove("Accept-Ranges"); }},
      {"clear", [](HeaderMap& h) { h.clear(); }},
      {"mutable values", [](HeaderMap& h) { h.values("accept-ranges")->clear(); }},
      {"mutable canonicalValues", [](HeaderMap& h) { h.canonicalValues("Content-Type")->front() = "x"; }},
      {"assigned", [](HeaderMap& h) { h = HeaderMap(); }},
      {"moved from", [](HeaderMap& h) { HeaderMap taken(std::move(h)); }},
  };
  for (auto [name, change] : changes) {
    SCOPED_TRACE(name);
    HeaderMap h = base;
    HeaderMap target;
    target.add("Stale", "old");
    // Freezing leaves the target as it was until the frozen map first changes.
    h.freezeInto(&target);
    const HeaderMap& view = h;
    EXPECT_EQ(view.get("content-type"), "text/plain");
    EXPECT_EQ(view.values("Accept-Ranges")->size(), 2u);
    EXPECT_EQ(h.frozenInto(), &target);
    EXPECT_TRUE(target.has("Stale"));
    // The change ends the freeze and first copies the map's pre-change contents over the target,
    // replacing its Stale entry.
    change(h);
    EXPECT_EQ(h.frozenInto(), nullptr);
    EXPECT_FALSE(target.has("Stale"));
    ASSERT_EQ(target.size(), 2u);
    EXPECT_EQ(target.get("Content-Type"), "text/plain");
    EXPECT_EQ(*target.values("Accept-Ranges"), (std::vector<std::string>{"bytes", "none"}));
  }
  // Unfrozen, a change copies nothing.
  HeaderMap h = base;
  HeaderMap target;
  h.freezeInto(&target);
  // After unfreeze the target no longer follows the map, so clearing the map leaves the target
  // empty.
  h.unfreeze();
  h.clear();
  EXPECT_TRUE(target.empty());
}

}  // namespace
}  // namespace lantrel
