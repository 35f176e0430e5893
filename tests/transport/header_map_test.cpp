#include <gtest/gtest.h>

#include "transport/header_map.h"

namespace lantrel {
namespace {

TEST(HeaderMap, CanonicalForm) {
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
  h.add("CONTENT-TYPE", "b");
  h.set("x-one", "1");
  EXPECT_EQ(h.get("Content-Type"), "a");
  ASSERT_NE(h.values("content-TYPE"), nullptr);
  EXPECT_EQ(*h.values("content-type"), (std::vector<std::string>{"a", "b"}));
  h.set("Content-type", "c");
  EXPECT_EQ(*h.values("content-type"), std::vector<std::string>{"c"});
  EXPECT_EQ(h.get("absent"), "");
  h.remove("CONTENT-type");
  EXPECT_FALSE(h.has("Content-Type"));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.entries()[0].name, "X-One");
}

}  // namespace
}  // namespace lantrel
