// The shared HPACK interoperability stories: blocks from three independent
// encoders must decode to their header lists, and our own encoding of the
// raw header lists must decode back, by our decoder and by Python's hpack.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hex.h"
#include "json.h"
#include "support/test_files.h"
#include "transport/http2/hpack_decoder.h"
#include "transport/http2/hpack_encoder.h"

namespace lantrel::hpack {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Story files sit under the hpack folder of the test data directory, one subfolder per source.
const fs::path storiesDir = fs::path(LANTREL_TESTDATA_DIR) / "hpack";

// One case is one header block: its wire bytes as hex and, in order, the fields it must decode to.
struct Case {
  std::string wire;  // hex; empty in raw-data
  Fields fields;
};

// A file that fails to parse adds a test failure and yields no cases; a case lacking wire or
// headers keeps that part empty. Each headers item is an object whose members give name-value
// pairs in order.
std::vector<Case> readStory(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  auto json = test::parseJson(ss.str());
  EXPECT_TRUE(json) << p;
  std::vector<Case> out;
  if (!json) return out;
  const test::Json* cases = json->get("cases");
  if (!cases) return out;
  for (const test::Json& c : cases->items) {
    Case k;
    if (const test::Json* w = c.get("wire")) k.wire = w->string;
    if (const test::Json* hs = c.get("headers"))
      for (const test::Json& h : hs->items)
        for (const auto& [n, v] : h.members) k.fields.emplace_back(n, v.string);
    out.push_back(std::move(k));
  }
  return out;
}

// Sorting fixes the order in which stories are checked, whatever order the directory lists them
// in.
std::vector<fs::path> stories(const std::string& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(storiesDir / folder))
    if (e.path().extension() == ".json") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps decoded fields in the order the decoder reports them, for comparison with the story's
// list.
struct Collect : FieldSink {
  Fields fields;
  void onField(std::string_view n, std::string_view v) override { fields.emplace_back(n, v); }
};

TEST(HpackStories, DecodeEveryEncodersStories) {
  ASSERT_TRUE(fs::is_directory(storiesDir)) << storiesDir;
  size_t blocks = 0;
  // Each folder holds one encoder's stories, and each is expected to hold at least 30 files.
  for (const char* folder : {"haskell-http2-linear-huffman", "nghttp2-change-table-size", "python-hpack"}) {
    auto files = stories(folder);
    EXPECT_GE(files.size(), 30u) << folder;
    for (const fs::path& p : files) {
      SCOPED_TRACE(p.string());
      Decoder d;  // one context per story; table-size changes arrive in the blocks
      auto cases = readStory(p);
      ASSERT_FALSE(cases.empty());
      // Cases are decoded in order with the same decoder, since later blocks refer to table
      // entries made by earlier ones.
      for (size_t i = 0; i < cases.size(); ++i) {
        Collect sink;
        ASSERT_EQ(d.decodeBlock(test::unhex(cases[i].wire), sink), Status::ok) << "case " << i;
        ASSERT_EQ(sink.fields, cases[i].fields) << "case " << i;
        ++blocks;
      }
    }
  }
  // Shows the stories were actually read rather than the loops passing over empty folders.
  EXPECT_GT(blocks, 5000u);
}

// Encodes every raw-data story with our encoder; returns the blocks per story.
std::vector<std::pair<fs::path, std::vector<std::vector<uint8_t>>>> encodeRawStories() {
  std::vector<std::pair<fs::path, std::vector<std::vector<uint8_t>>>> out;
  for (const fs::path& p : stories("raw-data")) {
    Encoder e;
    std::vector<std::vector<uint8_t>> blocks;
    for (const Case& c : readStory(p)) {
      std::vector<FieldRef> refs;
      for (const auto& [n, v] : c.fields) refs.push_back({n, v});
      std::vector<uint8_t> block;
      e.encode(refs, block);
      EXPECT_LE(e.table().size(), 4096u);
      blocks.push_back(std::move(block));
    }
    out.emplace_back(p, std::move(blocks));
  }
  return out;
}

TEST(HpackStories, OwnEncodingDecodesBackByOurDecoder) {
  // raw sums name and value octets of the lists; coded sums the encoded block sizes.
  size_t raw = 0, coded = 0;
  for (const auto& [p, blocks] : encodeRawStories()) {
    SCOPED_TRACE(p.string());
    auto cases = readStory(p);
    ASSERT_EQ(cases.size(), blocks.size());
    Decoder d;
    for (size_t i = 0; i < cases.size(); ++i) {
      Collect sink;
      ASSERT_EQ(d.decodeBlock(blocks[i], sink), Status::ok) << "case " << i;
      ASSERT_EQ(sink.fields, cases[i].fields) << "case " << i;
      for (const auto& [n, v] : cases[i].fields) raw += n.size() + v.size();
      coded += blocks[i].size();
    }
  }
  // Indexing and Huffman coding must actually compress these lists.
  EXPECT_LT(coded * 3, raw);
}

TEST(HpackStories, OwnEncodingDecodesBackByPythonHpack) {
  // Skipped when python3 or its hpack module cannot be found.
  if (!fs::exists("/usr/bin/python3") || test::shell("/usr/bin/python3 -c 'import hpack' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-hpack is not installed";
  test::TempDir dir;
  // Our blocks, one file per story: one hex block per line.
  std::vector<std::string> names;
  for (const auto& [p, blocks] : encodeRawStories()) {
    std::ofstream f(dir.file(p.stem().string() + ".hex"));
    for (const auto& b : blocks) f << test::hex(b) << "\n";
    names.push_back(p.stem().string());
  }
  // The script decodes each story's blocks in file order with one Python decoder per story,
  // compares them with the raw JSON headers, and prints the count checked; the header list limit
  // is raised so long lists are not refused.
  const std::string script = R"PY(
import json, sys, os, hpack
raw, blocks = sys.argv[1], sys.argv[2]
checked = 0
for name in sorted(n for n in os.listdir(blocks) if n.endswith('.hex')):
    story = json.load(open(os.path.join(raw, name[:-4] + '.json')))
    lines = open(os.path.join(blocks, name)).read().split()
    d = hpack.Decoder()
    d.max_header_list_size = 1 << 30
    assert len(lines) == len(story['cases']), name
    for case, line in zip(story['cases'], lines):
        got = d.decode(bytes.fromhex(line), raw=True)
        want = [(k.encode(), v.encode()) for h in case['headers'] for k, v in h.items()]
        if [(bytes(k), bytes(v)) for k, v in got] != want:
            print('mismatch', name, got[:3], want[:3])
            sys.exit(1)
        checked += 1
print('checked', checked)
)PY";
  dir.write("check.py", script);
  // Standard output and errors go to out.txt so a mismatch line can be shown with the failure.
  int rc = test::shell("/usr/bin/python3 " + dir.file("check.py") + " " + (storiesDir / "raw-data").string() + " " +
                       dir.path() + " > " + dir.file("out.txt") + " 2>&1");
  std::string out = test::readFile(dir.file("out.txt"));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("checked "), std::string::npos) << out;
  // Expects all 32 raw-data stories to have been encoded and written.
  EXPECT_EQ(names.size(), 32u);
}

}  // namespace
}  // namespace lantrel::hpack
