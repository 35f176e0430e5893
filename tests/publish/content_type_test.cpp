/*
 * Tests how a file's content type is worked out. The pieces are lower-casing and UTF-8 checks for
 * extensions, parsing of globs2 and mime.types lines, the extension table built from those files
 * on top of fixed built-in rows, and sniffing of a file's leading bytes. The table tests write
 * files into a TempDir and pass loadExtensionTable two path lists: globs2 candidates first, then
 * mime.types files. The expectations show that at most one globs2 file is read, and that a globs2
 * file that opens stops the mime.types files from being read. The last tests check that bytes read
 * for sniffing are held by the BlockSender and sent only when the body starts at offset zero.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "publish/content_type.h"
#include "publish/extension_table.h"
#include "publish/media_type_lines.h"
#include "publish/unicode_text.h"
#include "support/recording_writer.h"
#include "support/test_files.h"
#include "transport/sniff.h"

namespace lantrel {
namespace {

using test::RecordingWriter;
using test::TempDir;
using test::run;

// Each case gives an input, its expected lower-case form and whether it is valid UTF-8. The
// invalid rows show that unicodeLower passes bytes it cannot decode through unchanged while still
// folding the ASCII letters around them.
TEST(UnicodeText, LowerAndValidity) {
  struct Case {
    std::string in, lower;
    bool valid;
  } cases[] = {
      {"", "", true},
      {".HTML", ".html", true},
      {".\xC3\x80\xC3\x89", ".\xC3\xA0\xC3\xA9", true},                 // ÀÉ -> àé
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", true},                   // ΣΑ -> σα
      {"\xC4\xB0", "i", true},                                          // İ: simple mapping
      {"\xE2\x85\xA7", "\xE2\x85\xB7", true},                           // Ⅷ -> ⅷ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},                   // U+10400 -> U+10428
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83", true},   // alternating runs
      {"A\xFF" "B", "a\xFF" "b", false},                                // stray byte kept
      {"\xC0\xAF", "\xC0\xAF", false},                                  // overlong
      {"\xED\xA0\x80", "\xED\xA0\x80", false},                          // surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80", false},                  // above U+10FFFF
      {"\xE2\x82", "\xE2\x82", false},                                  // truncated
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the input to any failure, so the failing row can be found among the
    // cases.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unicodeLower(c.in), c.lower);
    EXPECT_EQ(isValidUtf8(c.in), c.valid);
  }
}

// extensionOf returns the text from the last dot in the final path segment. A leading dot
// therefore counts as an extension, a trailing dot yields just the dot, and a dot found only in a
// directory name yields nothing.
TEST(MediaTypeLines, ExtensionOf) {
  std::pair<const char*, const char*> cases[] = {
      {"report.tar.gz", ".gz"}, {".profile", ".profile"}, {"notes.", "."},
      {"README", ""},           {"a.d/file", ""},         {"", ""},
  };
  for (auto [name, ext] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(extensionOf(name), ext);
  }
}

// mediaTypeValue returns a valid type as written, except that a type with a lower-case text/
// prefix and no charset parameter is lower-cased and gets charset=utf-8 appended after any other
// parameters. A charset parameter in any letter case stops the append. An empty optional means the
// line is dropped.
TEST(MediaTypeLines, MediaTypeValue) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: dropped
  } cases[] = {
      {"image/png", "image/png"},
      {"application/x-Mixed-Case", "application/x-Mixed-Case"},
      {"text/x-python", "text/x-python; charset=utf-8"},
      {"text/X-Python", "text/x-python; charset=utf-8"},
      {"text/css; charset=utf-8", "text/css; charset=utf-8"},
      {"text/plain; CHARSET=latin1", "text/plain; CHARSET=latin1"},
      {"text/x-a; format=flowed", "text/x-a; format=flowed; charset=utf-8"},
      {"text/x-q; name=\"a b\"", "text/x-q; name=\"a b\"; charset=utf-8"},
      {"Text/Plain", "Text/Plain"},  // not the lower-case "text/" prefix: kept as written
      {"application", "application"},
      {" image/gif ", " image/gif "},
      {"image/png;", "image/png;"},
      {"", nullptr},
      {"/png", nullptr},
      {"image/", nullptr},
      {"image/png/x", nullptr},
      {"image png", nullptr},
      {"image/p@ng", nullptr},
      {"image/\xC3\xA9", nullptr},
      {"text/x; charset", nullptr},
      {"text/x; =utf-8", nullptr},
      {"text/x; a=\"unterminated", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = mediaTypeValue(c.in);
    if (c.out == nullptr) {
      // The streamed *v is evaluated only when the assertion fails, which is when v does hold a
      // value, so an empty optional is never dereferenced here.
      EXPECT_FALSE(v.has_value()) << *v;
    } else {
      // ASSERT_TRUE returns from the whole test on failure, which ends all remaining cases but
      // keeps *v from being read on an empty optional.
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, c.out);
    }
  }
}

// parseGlobs2Line splits a line on colons into weight, type, glob and optional flags, and extra
// fields are ignored. It keeps only globs of the form *.ext with no wildcard after the star, and
// returns the extension with its dot. Lines that start with # or have an empty first field are
// skipped.
TEST(MediaTypeLines, Globs2Line) {
  struct Case {
    const char* line;
    const char* ext;  // nullptr: skipped
    const char* type;
  } cases[] = {
      {"50:text/x-foo:*.foo", ".foo", "text/x-foo"},
      {"50:image/x-icon:*.ico:cs", ".ico", "image/x-icon"},
      {"50:image/x-icon:*.ico:cs:more", ".ico", "image/x-icon"},
      {"x:a/b:*.ab", ".ab", "a/b"},  // the weight is never read
      {"50:a/b:*.tar.gz", ".tar.gz", "a/b"},
      {"# 50:a/b:*.c", nullptr, nullptr},
      {"#50:a/b:*.c", nullptr, nullptr},
      {":a/b:*.c", nullptr, nullptr},
      {"50:a/b", nullptr, nullptr},
      {"50:a/b:*.", nullptr, nullptr},
      {"50:a/b:.ab", nullptr, nullptr},
      {"50:a/b:x.ab", nullptr, nullptr},
      {"50:a/b:*.[Bb]ar", nullptr, nullptr},
      {"50:a/b:*.a?", nullptr, nullptr},
      {"50:a/b:*.a*", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = parseGlobs2Line(c.line);
    if (c.ext == nullptr) {
      EXPECT_FALSE(e.has_value());
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->extension, c.ext);
      EXPECT_EQ(e->type, c.type);
    }
  }
}

// parseMimeTypesLine splits on white space, including the Unicode spaces, vertical tab and form
// feed shown, and takes the first word as the type and the rest as extensions without dots. A word
// starting with # ends the line, but a # inside a word is kept. A lone type is skipped, yet a type
// followed only by a comment gives an empty list.
TEST(MediaTypeLines, MimeTypesLine) {
  struct Case {
    std::string line;
    const char* type;  // nullptr: skipped
    std::vector<std::string_view> exts;
  } cases[] = {
      {"text/plain txt asc #text ignored", "text/plain", {"txt", "asc"}},
      {"text/plain\ttxt   asc#x", "text/plain", {"txt", "asc#x"}},
      {"  image/png png ", "image/png", {"png"}},
      {"a/b x\xC2\xA0y\xE3\x80\x80z\xE2\x80\x83w", "a/b", {"x", "y", "z", "w"}},  // NBSP, ideographic, em space
      {"a/b x\vy\fz", "a/b", {"x", "y", "z"}},
      {"a/b \xC2" "x", "a/b", {"\xC2x"}},  // a stray byte is no white space
      {"a/b #c d", "a/b", {}},
      {"#a/b c", nullptr, {}},
      {"a/b", nullptr, {}},
      {"", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = parseMimeTypesLine(c.line);
    if (c.type == nullptr) {
      EXPECT_FALSE(m.has_value());
    } else {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->type, c.type);
      EXPECT_EQ(m->extensions, c.exts);
    }
  }
}

// The value the built-in .htm and .html rows map to.
constexpr const char* html = "text/html; charset=utf-8";

struct Lookup {
  const char* ext;
  const char* type;  // "" for none
};

// lookup returns an empty string for an extension with no entry, so a Lookup with "" checks that
// an extension is absent.
void expectLookups(const ExtensionTable& t, std::initializer_list<Lookup> lookups) {
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.ext);
    EXPECT_EQ(t.lookup(l.ext), l.type);
  }
}

// Both paths name files that do not exist, so only the 16 built-in rows load. The list covers each
// of them and shows that lookup folds case and finds nothing for an empty or dot-only extension.
TEST(ExtensionTable, BuiltInsOnlyWhenNoFileOpens) {
  TempDir dir;
  ExtensionTable t = loadExtensionTable({{dir.file("missing-globs2")}, {dir.file("missing.types")}});
  EXPECT_EQ(t.size(), 16u);
  expectLookups(t, {{".avif", "image/avif"},
                    {".css", "text/css; charset=utf-8"},
                    {".gif", "image/gif"},
                    {".htm", html},
                    {".html", html},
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
                    {".HTML", html},  // folded
                    {".Css", "text/css; charset=utf-8"},
                    {"", ""},
                    {".", ""},
                    {".txt", ""}});
}

// Within one globs2 file, the first valid line for an extension wins and a built-in row is never
// replaced. Globs other than *.ext are ignored. A line whose type fails mediaTypeValue claims
// nothing. Extensions are stored as written, and a spelling not stored exactly falls back to a
// case-folded entry. Lines may end in CRLF or lack a final line feed.
TEST(ExtensionTable, Globs2Rules) {
  TempDir dir;
  std::string globs = dir.write("globs2",
                                "# comment line\n"
                                "50:text/x-foo:*.foo\n"
                                "40:application/x-later:*.foo\n"              // first line wins
                                "50:application/x-override:*.html\n"          // built-in wins
                                "50:text/x-bar:*.[Bb]ar\n"                    // a real glob
                                "50:bad type:*.bad\n"                         // invalid: dropped...
                                "40:application/x-good:*.bad\n"               // ...so a later line counts
                                "50:application/x-a:*.Qux\n"
                                "50:application/x-b:*.qux\n"                  // differs only in case: stored
                                "50:application/x-Mixed:*.mc:cs\n"
                                "50:text/x-crlf:*.crlf\r\n"
                                "50:text/plain; charset=latin1:*.lat\n"
                                "50:application/x-last:*.last");              // no final line feed
  std::string second = dir.write("globs2-second", "50:application/x-second:*.second\n");
  std::string types = dir.write("mime.types", "application/x-types types\n");
  // The missing globs2 path is passed over, globs is read, and second is never opened; because a
  // globs2 file opened, types is not read either.
  ExtensionTable t = loadExtensionTable({{dir.file("missing"), globs, second}, {types}});
  expectLookups(t, {{".foo", "text/x-foo; charset=utf-8"},
                    {".html", html},
                    {".bar", ""},
                    {".Bar", ""},
                    {".bad", "application/x-good"},
                    {".Qux", "application/x-a"},
                    {".qux", "application/x-b"},
                    {".QUX", "application/x-b"},  // folded entry replaced by the later line
                    {".mc", "application/x-Mixed"},
                    {".crlf", "text/x-crlf; charset=utf-8"},
                    {".lat", "text/plain; charset=latin1"},
                    {".last", "application/x-last"},
                    {".second", ""},  // only the first globs2 file that opens is read
                    {".types", ""}}); // and then no mime.types file
}

// An empty globs2 file adds no entries but still counts as opened, so the mime.types file is
// skipped and only the built-in rows remain.
TEST(ExtensionTable, EmptyGlobs2StopsLoading) {
  TempDir dir;
  std::string globs = dir.write("globs2", "");
  std::string types = dir.write("mime.types", "application/x-types types\n");
  ExtensionTable t = loadExtensionTable({{globs}, {types}});
  EXPECT_EQ(t.size(), 16u);
  EXPECT_EQ(t.lookup(".types"), "");
}

// In mime.types, extensions gain a leading dot and text/ types gain charset=utf-8. Later lines and
// later files replace earlier entries, built-in rows included. Comment words and type-only lines
// add nothing, an invalid type drops its whole line, and lookups fold non-ASCII letters as well.
TEST(ExtensionTable, MimeTypesRules) {
  TempDir dir;
  std::string first = dir.write("first.types",
                                "# comment\n"
                                "text/plain txt asc # trailing comment words\n"
                                "application/javascript js\n"  // replaces the built-in row
                                "text/x-python py\n"
                                "image/x-single\n"
                                "app@lication/x bad\n"
                                "application/x-nbsp\xC2\xA0nb\r\n"
                                "application/x-first over\n"
                                "application/x-ete \xC3\x89T\xC3\x89\n");
  std::string second = dir.write("second.types", "application/x-second over\n");
  // No globs2 file opens, so every mime.types path is tried in order; the missing one is skipped
  // and the file after it still loads.
  ExtensionTable t = loadExtensionTable({{dir.file("no-globs2")}, {first, dir.file("missing.types"), second}});
  expectLookups(t, {{".txt", "text/plain; charset=utf-8"},
                    {".asc", "text/plain; charset=utf-8"},
                    {".trailing", ""},
                    {".comment", ""},
                    {".js", "application/javascript"},
                    {".py", "text/x-python; charset=utf-8"},
                    {".bad", ""},
                    {".nb", "application/x-nbsp"},
                    {".over", "application/x-second"},  // a later file wins
                    {".\xC3\x89T\xC3\x89", "application/x-ete"},
                    {".\xC3\xA9t\xC3\xA9", "application/x-ete"},  // Unicode folding
                    {".\xC3\x89t\xC3\xA9", "application/x-ete"}});
}

TEST(ExtensionTable, OverlongLineEndsTheFileKeepingEarlierEntries) {
  TempDir dir;
  // A line of maxMediaTypeLine characters plus its line feed does not fit the line buffer, so
  // reading stops there: the entry before it stays and the one after is lost.
  std::string longLine(maxMediaTypeLine, 'x');
  std::string globs = dir.write("globs2", "50:application/x-before:*.before\n" + longLine + "\n" +
                                              "50:application/x-after:*.after\n");
  ExtensionTable t = loadExtensionTable({{globs}, {}});
  EXPECT_EQ(t.lookup(".before"), "application/x-before");
  EXPECT_EQ(t.lookup(".after"), "");

  // A line that just fits (line feed included) is read; so is a final one
  // without line feed that fills the buffer exactly.
  std::string fits = "50:application/x-fit:*.fit:" + std::string(maxMediaTypeLine - 28, 'y');
  // The padding leaves fits one byte short of maxMediaTypeLine, so its line feed fills the buffer
  // exactly; the padding sits in the ignored fourth field.
  ASSERT_EQ(fits.size() + 1, maxMediaTypeLine);
  std::string last = "50:application/x-last:*.last:";
  // last is padded to exactly maxMediaTypeLine characters and is written with no line feed after
  // it.
  last += std::string(maxMediaTypeLine - last.size(), 'z');
  std::string globs2 = dir.write("globs2b", fits + "\n" + last);
  ExtensionTable t2 = loadExtensionTable({{globs2}, {}});
  EXPECT_EQ(t2.lookup(".fit"), "application/x-fit");
  EXPECT_EQ(t2.lookup(".last"), "application/x-last");
}

TEST(ExtensionTable, UnreadableMimeTypesFileKeepsTheRest) {
  TempDir dir;
  // A directory opens but cannot be read: the file is given up, the others are read.
  ::mkdir(dir.file("dir.types").c_str(), 0755);
  std::string good = dir.write("good.types", "application/x-good good\n");
  ExtensionTable t = loadExtensionTable({{}, {dir.file("dir.types"), good}});
  EXPECT_EQ(t.lookup(".good"), "application/x-good");
  // The 16 built-in rows plus .good, with nothing contributed by the directory.
  EXPECT_EQ(t.size(), 17u);
}

// The process-wide table: the built-in rows always hold, whatever the host has.
TEST(ExtensionType, ProcessTable) {
  EXPECT_EQ(extensionType(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(extensionType(".HTML"), html);
  // An empty extension has no entry, so the process table returns the empty string just as a
  // loaded table does.
  EXPECT_EQ(extensionType(""), "");
}

// Returns -1 on failure, which the callers catch with ASSERT_GE before using the descriptor.
int openFile(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// The sniffed bytes are read ahead into the sender's block; a file with a
// known extension is not read at all.
TEST(FileContentType, ExtensionOrSniffedReadAhead) {
  // A known extension decides the type whatever the contents. Otherwise the leading bytes are
  // sniffed: leading blanks before <html> still give HTML, empty contents give text/plain, and
  // unrecognised bytes give application/octet-stream. The name notes. has only a dot as its
  // extension, so it is sniffed.
  TempDir dir;
  struct Case {
    const char* name;
    std::string contents;
    const char* type;
  } cases[] = {
      {"a.css", "<html>", "text/css; charset=utf-8"},
      {"INDEX.HTML", "%PDF-", html},
      {"doc", "%PDF-1.4 rest", "application/pdf"},
      {"page", "  <html>", html},
      {"empty", "", "text/plain; charset=utf-8"},
      {"notes.", "\x01\x02", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = openFile(dir.write(c.name, c.contents));
    ASSERT_GE(fd, 0);
    RecordingWriter w;
    BlockSender sender(w);
    // The arguments are the name, the open descriptor, the sender that keeps any bytes read for
    // sniffing, and a byte count, here the file size.
    EXPECT_EQ(fileContentType(c.name, fd, sender, c.contents.size()), c.type);
    // The read-ahead bytes go out as the start of a whole-file body.
    bool ok = run([&]() -> asio::awaitable<bool> {
      co_return co_await sender.copyFromFile(fd, 0, static_cast<int64_t>(c.contents.size())) &&
          co_await sender.finish();
    }());
    EXPECT_TRUE(ok);
    EXPECT_EQ(w.body(), c.contents);
    ::close(fd);
  }
}

// Read-ahead bytes that are not the body's start are dropped.
TEST(FileContentType, ReadAheadDroppedForOtherBodies) {
  TempDir dir;
  // The file is longer than the sniffed prefix, and the body copied below is only its last 4
  // bytes, which do not start at offset 0.
  const std::string contents = "%PDF-" + std::string(600, 'x') + "tail";
  int fd = openFile(dir.write("doc", contents));
  ASSERT_GE(fd, 0);
  RecordingWriter w;
  BlockSender sender(w);
  EXPECT_EQ(fileContentType("doc", fd, sender, sniffBytes), "application/pdf");
  bool ok = run([&]() -> asio::awaitable<bool> {
    co_return co_await sender.copyFromFile(fd, static_cast<int64_t>(contents.size()) - 4, 4) &&
        co_await sender.finish();
  }());
  EXPECT_TRUE(ok);
  // Only the tail appears, so the bytes held from sniffing were discarded rather than put in front
  // of this body.
  EXPECT_EQ(w.body(), "tail");
  ::close(fd);
}

}  // namespace
}  // namespace lantrel
