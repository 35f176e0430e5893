/*
 * Tests the file publisher against a tree on disk that is built once per suite and holds files,
 * directories, symbolic links, a named pipe and a socket, all with one fixed modification time.
 * Most requests go through serve. It fills a Request, runs the handler to completion on a private
 * io_context, and collects the status, the committed header lines and the body from a
 * RecordingWriter, so table rows can compare exact header text. Tests that drop privileges or
 * shrink the descriptor limit make their requests in a child made by inChild, which sends its
 * results back through a pipe as a string. Lower-level tests call openUnderRoot, fileReply,
 * directoryListing and listingLink directly.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "publish/directory_listing.h"
#include "publish/file_publisher.h"
#include "publish/file_reply.h"
#include "publish/lookup.h"
#include "support/recording_writer.h"
#include "support/test_files.h"
#include "transport/log.h"

namespace lantrel {
namespace {

using test::RecordingWriter;
using test::run;
using test::TempDir;

// Every entry of the tree carries this modification time, 0.7 s into the
// second that Last-Modified shows.
constexpr int64_t treeSeconds = 784111777;
// The Last-Modified form of treeSeconds. The 0.7 s fraction is not shown, and the "not modified"
// row shows that sending this exact text back as If-Modified-Since still yields 304.
const std::string treeDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// Every listing body starts with this text and ends with listingTail, with one link line per entry
// in between.
const std::string listingHead = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
const std::string listingTail = "</pre>\n";

// Sets both the access and the modification time. AT_SYMLINK_NOFOLLOW stamps a link itself rather
// than its target, so links in the tree get the time too, and the target outside the root must be
// stamped on its own.
void setTime(const std::string& path, int64_t seconds, long nanos) {
  timespec times[2] = {{static_cast<time_t>(seconds), nanos}, {static_cast<time_t>(seconds), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void symlinkTo(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Deterministic lower-case filler, so the data sniffs as plain text and any slice can be
// predicted. For example, i = 27 gives 'a' + (189 + 1) % 26 = 'a' + 8 = 'i'.
std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// headerText: the committed header fields, one "Name: value" line each, in
// the order they were first set.
std::string headerText(const HeaderMap& h) {
  // A field with several values gives one line per value, and the values keep the order in which
  // they were added.
  std::string out;
  for (const auto& e : h.entries())
    for (const auto& v : e.values) out += e.name + ": " + v + "\n";
  return out;
}

// runInline: runs a to completion on a fresh io_context on this thread.
// Unlike test::run it needs no helper thread to deliver the result, so it
// also works in a forked child, which has no other threads.
void runInline(asio::awaitable<void> a) {
  asio::io_context ctx;
  std::exception_ptr error;
  // The completion handler only records the exception. Rethrowing it after run keeps the throw on
  // this thread, where the test sees it.
  asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
}

// What serve captures: the status, the committed fields as headerText lines, and the body bytes
// that were written.
struct Reply {
  int status;
  std::string headers;
  std::string body;
};

// Target and URL path are both set to path, query becomes the raw query, and headers are added in
// order. The descriptor account is left at its default.
Reply serve(Handler& h, const std::string& method, const std::string& path, const std::string& query = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = method;
  r.target = path;
  r.url.path = path;
  r.url.rawQuery = query;
  // add rather than set, so a name given twice keeps both values.
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  RecordingWriter w;
  runInline(h.handle(w, r));
  return {w.status(), headerText(w.sent()), w.body()};
}

// inChild: runs body(out) in a forked child and returns the child's exit
// code (its return value) and what it put in out. For what must not touch
// this process: its privileges, its descriptor limit.
struct ChildResult {
  // Stays -1 when the pipe or fork fails or when the child does not exit normally, for example
  // when a signal kills it.
  int exitCode = -1;
  std::string out;
};

// The child writes all of its output once, after body returns, and then calls _exit, so no static
// destructors or test teardown run in the copied process. The parent reads to end of file before
// it reaps the child, so a child whose output is larger than the pipe buffer can still finish its
// write.
template <class Body>
ChildResult inChild(Body body) {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    int code = body(out);
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(code);
  }
  ::close(p[1]);
  ChildResult result;
  char buf[4096];
  // Read returns 0 only after every write end is closed. That is why the parent closes its own
  // copy first, and the child's copy closes when the child exits.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) result.out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int wstatus = 0;
  // Callers assert that this is 0, so a setup failure (code 2), a crash or a failed fork shows up
  // as a failed assertion.
  if (::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.exitCode = WEXITSTATUS(wstatus);
  return result;
}

// The shared tree, built once: files, directories, links, a pipe and a socket.
class PublishTree : public ::testing::Test {
 protected:
  // Runs once, before the first PublishTree test. The TempDirs live on the heap so that they
  // outlast each fixture object, and TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    outside_ = new TempDir;
    const std::string root = dir_->file("root");
    std::filesystem::create_directories(root);
    const auto put = [&](const std::string& name, const std::string& contents) { dir_->write("root/" + name, contents); };
    const auto mkdir = [&](const std::string& name) { std::filesystem::create_directories(root + "/" + name); };
    put("a.css", "body{");
    put("data", patternBytes(1000));
    put("doc", "%PDF-1.4 body");
    put("empty", "");
    put("notes.html", "plain words");
    // A link name without an extension whose target ends in .html. The row expects text/plain, so
    // the type is not taken from the target's name.
    symlinkTo("notes.html", root + "/notes");
    put("sub/index.html", "<p>index</p>");
    put("list/b.txt", "b");
    put("list/A", "A");
    put("list/_x", "x");
    mkdir("list/a");
    // Names that need escaping in an href, in HTML text or in both, plus a non-ASCII UTF-8 name.
    for (const char* n : {"a&b<c>.txt", "my file.txt", "a:b", "?x", "*", "a%b", "it's", "\xC3\xA9.txt"})
      put(std::string("names/") + n, "n");
    mkdir("names/sub:dir");
    mkdir("stardir/*");
    mkdir("emptydir");
    // A directory named index.html. Its row expects a listing of the parent rather than an attempt
    // to serve the directory as the index.
    mkdir("idxdir/index.html");
    mkdir("redirect/a b");
    mkdir("redirect/c:d");
    put("redirect/q?r", "q");
    mkdir("fifodir");
    // A named pipe in the place of the index. Its row expects the listing, not the pipe's
    // contents.
    ASSERT_EQ(::mkfifo((root + "/fifodir/index.html").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sockPath = root + "/sock";
    // sun_path must hold the path plus its terminating NUL, which the memcpy copies along with the
    // path.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    // bind creates the socket file in the tree. Closing the descriptor afterwards leaves the file
    // in place for the "socket" row.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    // Two links that name each other. Resolving either one fails with a loop, which the "link
    // loop" row expects to be a 500.
    symlinkTo("loop2", root + "/loop1");
    symlinkTo("loop1", root + "/loop2");
    symlinkTo("missing-target", root + "/dangling");
    symlinkTo("list", root + "/linkdir");
    // An absolute link to a file in the other temp dir. The "link out of the root" row shows that
    // it is served anyway.
    symlinkTo(outside_->write("outside.css", "out"), root + "/outside");
    setTime(outside_->file("outside.css"), treeSeconds, 0);
    // Times last: creating entries changes their directories' times.
    setTime(root, treeSeconds, 700000000);
    // The iterator does not descend into directory links such as linkdir. setTime stamps every
    // link entry itself, dangling and looping links included.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      setTime(e.path().string(), treeSeconds, 700000000);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete outside_;
  }

  static std::string root() { return dir_->file("root"); }

  static TempDir* dir_;
  static TempDir* outside_;
};
TempDir* PublishTree::dir_ = nullptr;
TempDir* PublishTree::outside_ = nullptr;

// The Last-Modified line of every tree entry, in headerText form.
const std::string lm = "Last-Modified: " + treeDate + "\n";

// Header text of a whole-file 200 reply, in the order the publisher commits the fields:
// Last-Modified, Content-Type, Accept-Ranges, Content-Length.
std::string fileHeaders(const std::string& type, size_t length) {
  return lm + "Content-Type: " + type + "\nAccept-Ranges: bytes\nContent-Length: " + std::to_string(length) + "\n";
}

// Committed fields of the plain-text error replies, without Last-Modified.
std::string errorHeaders() { return "Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n"; }

// One Lookups row: the request's method, path and raw query, and the exact status, header text and
// body it must produce.
struct PublishCase {
  const char* name;
  const char* method;
  std::string path;
  const char* query;
  int status;
  std::string headers;
  std::string body;
};

TEST_F(PublishTree, Lookups) {
  const std::string text = "text/plain; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  const std::string css = "text/css; charset=utf-8";
  const std::string notFound = "404 page not found\n";
  const std::string serverError = "500 Internal Server Error\n";
  // A listing carries only Last-Modified and Content-Type, with neither Content-Length nor
  // Accept-Ranges.
  const std::string listHeaders = lm + "Content-Type: " + html + "\n";
  // Entries sort by byte value, so "A" (65) and "_x" (95) come before "a/" (97), and directories
  // get a trailing slash.
  const std::string listBody =
      listingHead + "<a href=\"A\">A</a>\n<a href=\"_x\">_x</a>\n<a href=\"a/\">a/</a>\n<a href=\"b.txt\">b.txt</a>\n" +
      listingTail;
  // Every method, even an unknown one, gets the file, and only HEAD drops the body. A path ending
  // in /index.html redirects to ./ before any lookup, even under a missing directory, keeps the
  // query, and matches only in lower case. Redirects are relative: "/sub" goes to "sub/", and
  // "/a.css/" goes to "../a.css". A leading colon segment gets "./" and "?" is percent-encoded.
  PublishCase cases[] = {
      {"file", "GET", "/a.css", "", 200, fileHeaders(css, 5), "body{"},
      {"file HEAD", "HEAD", "/a.css", "", 200, fileHeaders(css, 5), ""},
      {"file POST", "POST", "/a.css", "", 200, fileHeaders(css, 5), "body{"},
      {"file DELETE", "DELETE", "/a.css", "", 200, fileHeaders(css, 5), "body{"},
      {"file unknown method", "BREW", "/a.css", "", 200, fileHeaders(css, 5), "body{"},
      {"sniffed text", "GET", "/data", "", 200, fileHeaders(text, 1000), patternBytes(1000)},
      {"sniffed pdf sent whole", "GET", "/doc", "", 200, fileHeaders("application/pdf", 13), "%PDF-1.4 body"},
      {"empty file", "GET", "/empty", "", 200, fileHeaders(text, 0), ""},
      {"type from the link's name", "GET", "/notes", "", 200, fileHeaders(text, 11), "plain words"},
      {"cleaned again", "GET", "/x/../a.css", "", 200, fileHeaders(css, 5), "body{"},
      {"index suffix", "GET", "/index.html", "", 301, "Location: ./\n", ""},
      {"index suffix query", "GET", "/sub/index.html", "x=1", 301, "Location: ./?x=1\n", ""},
      {"index suffix missing", "GET", "/missing/index.html", "", 301, "Location: ./\n", ""},
      {"index upper case", "GET", "/INDEX.HTML", "", 404, errorHeaders(), notFound},
      {"dir without slash", "GET", "/sub", "", 301, "Location: sub/\n", ""},
      {"dir without slash query", "GET", "/sub", "a=1", 301, "Location: sub/?a=1\n", ""},
      {"index file", "GET", "/sub/", "", 200, fileHeaders(html, 12), "<p>index</p>"},
      {"file with slash", "GET", "/a.css/", "", 301, "Location: ../a.css\n", ""},
      {"file as directory", "GET", "/a.css/b", "", 404, errorHeaders(), notFound},
      {"missing", "GET", "/nothing", "", 404, errorHeaders(), notFound},
      {"listing", "GET", "/list/", "", 200, listHeaders, listBody},
      {"listing POST", "POST", "/list/", "", 200, listHeaders, listBody},
      {"listing through a link", "GET", "/linkdir/", "", 200, listHeaders, listBody},
      {"link to dir without slash", "GET", "/linkdir", "", 301, "Location: linkdir/\n", ""},
      {"empty dir", "GET", "/emptydir/", "", 200, listHeaders, listingHead + listingTail},
      {"names encoded",
       "GET",
       "/names/",
       "",
       200,
       listHeaders,
       listingHead +
           "<a href=\"*\">*</a>\n"
           "<a href=\"%3Fx\">?x</a>\n"
           "<a href=\"a%25b\">a%b</a>\n"
           "<a href=\"a&b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
           "<a href=\"./a:b\">a:b</a>\n"
           "<a href=\"it%27s\">it&#39;s</a>\n"
           "<a href=\"my%20file.txt\">my file.txt</a>\n"
           "<a href=\"./sub:dir/\">sub:dir/</a>\n"
           "<a href=\"%C3%A9.txt\">\xC3\xA9.txt</a>\n" +
           listingTail},
      {"star directory", "GET", "/stardir/", "", 200, listHeaders, listingHead + "<a href=\"%2A/\">*/</a>\n" + listingTail},
      {"index.html that is a directory", "GET", "/idxdir/", "", 200, listHeaders,
       listingHead + "<a href=\"index.html/\">index.html/</a>\n" + listingTail},
      {"index.html that is a pipe", "GET", "/fifodir/", "", 200, listHeaders,
       listingHead + "<a href=\"index.html\">index.html</a>\n" + listingTail},
      {"redirect encodes blank", "GET", "/redirect/a b", "", 301, "Location: a%20b/\n", ""},
      {"redirect guards colon", "GET", "/redirect/c:d", "q", 301, "Location: ./c:d/?q\n", ""},
      {"redirect encodes question mark", "GET", "/redirect/q?r/", "", 301, "Location: ../q%3Fr\n", ""},
      {"redirect star dir", "GET", "/stardir/*", "", 301, "Location: %2A/\n", ""},
      {"named pipe", "GET", "/fifo", "", 403, errorHeaders(), "403 Forbidden\n"},
      {"socket", "GET", "/sock", "", 403, errorHeaders(), "403 Forbidden\n"},
      {"link loop", "GET", "/loop1", "", 500, errorHeaders(), serverError},
      {"dangling link", "GET", "/dangling", "", 404, errorHeaders(), notFound},
      {"link out of the root", "GET", "/outside", "", 200, fileHeaders(text, 3), "out"},
      {"invalid utf-8", "GET", "/\xFF", "", 500, errorHeaders(), serverError},
      {"nul byte", "GET", std::string("/a\0b", 4), "", 500, errorHeaders(), serverError},
      {"name too long", "GET", "/" + std::string(300, 'n'), "", 500, errorHeaders(), serverError},
  };
  // One publisher serves every row in turn, each with a fresh request and writer.
  FilePublisher publisher(root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = serve(publisher, c.method, c.path, c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(PublishTree, ConditionalsAndRanges) {
  const std::string text = "text/plain; charset=utf-8";
  const std::string file = patternBytes(1000);
  // One second earlier than treeDate, so it compares as older than the file.
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  // A 304 keeps only Last-Modified, and a directory's 304 keeps nothing. POST to a directory
  // ignores If-Modified-Since and gets the full listing.
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string headerText;
    std::string body;
  } cases[] = {
      {"not modified", "GET", "/data", {{"If-Modified-Since", treeDate}}, 304, lm, ""},
      {"modified", "GET", "/data", {{"If-Modified-Since", before}}, 200, fileHeaders(text, 1000), file},
      {"precondition failed", "PUT", "/data", {{"If-Unmodified-Since", before}}, 412, lm, ""},
      {"dir not modified has no Last-Modified", "GET", "/list/", {{"If-Modified-Since", treeDate}}, 304, "", ""},
      {"dir POST ignores If-Modified-Since",
       "POST",
       "/emptydir/",
       {{"If-Modified-Since", treeDate}},
       200,
       lm + "Content-Type: text/html; charset=utf-8\n",
       listingHead + listingTail},
      {"one range",
       "GET",
       "/data",
       {{"Range", "bytes=0-499"}},
       206,
       lm + "Content-Type: " + text + "\nContent-Range: bytes 0-499/1000\nAccept-Ranges: bytes\nContent-Length: 500\n",
       file.substr(0, 500)},
      {"suffix range",
       "GET",
       "/data",
       {{"Range", "bytes=-500"}},
       206,
       lm + "Content-Type: " + text + "\nContent-Range: bytes 500-999/1000\nAccept-Ranges: bytes\nContent-Length: 500\n",
       file.substr(500)},
      {"whole file as a range",
       "GET",
       "/data",
       {{"Range", "bytes=-5000"}},
       206,
       lm + "Content-Type: " + text + "\nContent-Range: bytes 0-999/1000\nAccept-Ranges: bytes\nContent-Length: 1000\n",
       file},
      {"open range HEAD",
       "HEAD",
       "/data",
       {{"Range", "bytes=990-"}},
       206,
       lm + "Content-Type: " + text + "\nContent-Range: bytes 990-999/1000\nAccept-Ranges: bytes\nContent-Length: 10\n",
       ""},
      {"unsatisfiable",
       "GET",
       "/data",
       {{"Range", "bytes=1000-"}},
       416,
       "Content-Type: text/plain; charset=utf-8\nContent-Range: bytes */1000\nX-Content-Type-Options: nosniff\n",
       "invalid range: failed to overlap\n"},
      {"malformed", "GET", "/data", {{"Range", "bytes =0-1"}}, 416, errorHeaders(), "invalid range\n"},
      {"ranges beyond the size", "GET", "/data", {{"Range", "bytes=0-,0-"}}, 200, fileHeaders(text, 1000), file},
      {"bare unit", "GET", "/data", {{"Range", "bytes="}}, 200, fileHeaders(text, 1000), file},
      {"if-range matches",
       "GET",
       "/data",
       {{"Range", "bytes=0-0"}, {"If-Range", treeDate}},
       206,
       lm + "Content-Type: " + text + "\nContent-Range: bytes 0-0/1000\nAccept-Ranges: bytes\nContent-Length: 1\n",
       file.substr(0, 1)},
      {"if-range other date", "GET", "/data", {{"Range", "bytes=0-0"}, {"If-Range", before}}, 200,
       fileHeaders(text, 1000), file},
      {"empty file range", "GET", "/empty", {{"Range", "bytes=-5"}}, 200, fileHeaders(text, 0), ""},
      {"empty file malformed range", "GET", "/empty", {{"Range", "bytes=x"}}, 416, errorHeaders(), "invalid range\n"},
  };
  FilePublisher publisher(root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // If-Range equal to the Last-Modified text keeps the range, and any other date sends the whole
    // file. An empty file ignores a well-formed range but still rejects a malformed one with 416.
    Reply r = serve(publisher, c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers, c.headerText);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(PublishTree, MultipleRanges) {
  const std::string file = patternBytes(1000);
  FilePublisher publisher(root());
  Reply get = serve(publisher, "GET", "/data", "", {{"Range", "bytes=20-29,0-9"}});
  ASSERT_EQ(get.status, 206);
  const std::string prefix = lm + "Content-Type: multipart/byteranges; boundary=";
  ASSERT_EQ(get.headers.compare(0, prefix.size(), prefix), 0) << get.headers;
  // The boundary is the 60 characters after the prefix, and the next line requires them all to be
  // lower-case hex.
  const std::string boundary = get.headers.substr(prefix.size(), 60);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 368 is the body length. The 20-29 part takes 62 + 35 + 43 + 10 + 2 = 152 bytes: boundary line,
  // Content-Range line, Content-Type line with the blank line, data, CRLF. The 0-9 part takes 150,
  // and the closing boundary line takes 66.
  EXPECT_EQ(get.headers.substr(prefix.size() + 60), "\nAccept-Ranges: bytes\nContent-Length: 368\n");
  const std::string body = "--" + boundary +
                           "\r\nContent-Range: bytes 20-29/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                           file.substr(20, 10) + "\r\n--" + boundary +
                           "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                           file.substr(0, 10) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(get.body, body);

  // HEAD: the same fields, a boundary of its own, no body.
  Reply head = serve(publisher, "HEAD", "/data", "", {{"Range", "bytes=20-29,0-9"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.headers.size(), get.headers.size());
  // Equal lengths with different text show that the boundary is drawn again for each request.
  EXPECT_NE(head.headers, get.headers);

  // Two one-byte ranges of a two-byte file make a two-part reply.
  TempDir small;
  small.write("two", "xy");
  FilePublisher smallPublisher(small.path());
  Reply two = serve(smallPublisher, "GET", "/two", "", {{"Range", "bytes=0-0,1-1"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_NE(two.body.find("Content-Range: bytes 1-1/2\r\n"), std::string::npos);
  // Content-Length must equal the multipart body that the writer actually received.
  EXPECT_NE(two.headers.find("Content-Length: " + std::to_string(two.body.size()) + "\n"), std::string::npos);

  // Without a boundary from the random source there is no reply to build.
  FilePublisher noRandom(root(), [](std::span<uint8_t>) { return false; });
  Reply failed = serve(noRandom, "GET", "/data", "", {{"Range", "bytes=0-0,5-5"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.headers, errorHeaders());
  EXPECT_EQ(failed.body, "500 Internal Server Error\n");
}

// Open files are counted while the handler holds them, in the process
// count and in the requesting connection's account, and handed back on
// every path out: a moved handle, the directory's index, an error reply.
TEST_F(PublishTree, OpenFilesAreCountedWhileHeld) {
  const size_t before = descriptors::openFiles.load();
  DescriptorAccount account;
  {
    // An opened entry counts one file both in the account and in the process-wide counter until it
    // closes.
    OpenedEntry e = openUnderRoot(root(), "/data", &account);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(account.files, 1u);
    EXPECT_EQ(descriptors::openFiles.load(), before + 1);
    OpenedEntry index = openUnderRoot(root(), "/sub/index.html", &account);
    EXPECT_EQ(account.files, 2u);
    // Move assignment closes the file it replaces. The account drops to 1, and the process count
    // stays at before + 1 because a file is still held.
    e = std::move(index);  // the first file closes
    EXPECT_EQ(account.files, 1u);
    EXPECT_EQ(descriptors::openFiles.load(), before + 1);
    // A failed lookup leaves no file counted.
    OpenedEntry missing = openUnderRoot(root(), "/nothing", &account);
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(account.files, 1u);
  }
  EXPECT_EQ(account.files, 0u);
  FilePublisher publisher(root());
  // Each path leaves the handler by a different route: file, directory index, listing, missing
  // entry and forbidden pipe. After each one, both counts are back where they started.
  for (const char* path : {"/data", "/sub/", "/list/", "/nothing", "/fifo"}) {
    SCOPED_TRACE(path);
    Request r;
    r.method = "GET";
    r.target = r.url.path = path;
    r.descriptors = &account;
    RecordingWriter w;
    runInline(publisher.handle(w, r));
    EXPECT_EQ(account.files, 0u);
    EXPECT_EQ(descriptors::openFiles.load(), before);
  }
}

// A file that cannot be opened because the process is out of descriptors
// is the server's failure, not a missing file: run in a child whose
// descriptor limit is used up, then with one given back.
TEST_F(PublishTree, OutOfDescriptorsIsAServerFailure) {
  // Made here, so that it is not destroyed in the child: its destructor's
  // dynamic-type check would need descriptors (see below).
  FilePublisher publisher(root());
  ChildResult child = inChild([&](std::string& out) {
    // A first round while descriptors are free: the undefined-behaviour
    // checker opens a pipe the first time it checks a dynamic type.
    for (const char* path : {"/a.css", "/list/"}) serve(publisher, "GET", path);
    // dup returns the lowest free descriptor, which shows how many are already in use. With a soft
    // limit of lowest + 8, exactly eight are free. For example, with lowest at 5 the limit is 13,
    // the loop below takes 5 through 12, and last ends at 12.
    const int lowest = ::dup(0);
    rlimit lim{};
    if (lowest < 0 || ::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
    ::close(lowest);
    lim.rlim_cur = static_cast<rlim_t>(lowest) + 8;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
    int last = -1;
    for (int fd; (fd = ::dup(0)) >= 0;) last = fd;
    // Code 2 marks a setup failure, which the parent reports as "could not use up the
    // descriptors".
    if (errno != EMFILE || last < 0) return 2;
    // With no descriptor left, both a file and a listing must answer 500 rather than 404.
    for (const char* path : {"/a.css", "/list/"}) {
      Reply r = serve(publisher, "GET", path);
      out += std::to_string(r.status) + " " + r.body + "|";
    }
    ::close(last);
    Reply r = serve(publisher, "GET", "/a.css");
    out += std::to_string(r.status) + " " + r.body + "|";
    return 0;
  });
  ASSERT_EQ(child.exitCode, 0) << "could not use up the descriptors";
  EXPECT_EQ(child.out, "500 500 Internal Server Error\n|500 500 Internal Server Error\n|200 body{|");
}

// A missing document root answers 404 for every path, the root itself included.
TEST(FilePublisher, DocumentRootMissingOrAFile) {
  TempDir dir;
  FilePublisher missing(dir.file("none"));
  for (const char* path : {"/", "/x", "/x/"}) {
    SCOPED_TRACE(path);
    Reply r = serve(missing, "GET", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // A root that is a regular file: the root path fails with 500 and this message, while a name
  // below it is simply not found.
  FilePublisher isFile(dir.write("file", "f"));
  Reply rootPath = serve(isFile, "GET", "/");
  EXPECT_EQ(rootPath.status, 500);
  EXPECT_EQ(rootPath.body, "http: attempting to traverse a non-directory\n");
  // "/./" reaches the same root lookup as "/".
  EXPECT_EQ(serve(isFile, "GET", "/./").body, "http: attempting to traverse a non-directory\n");
  EXPECT_EQ(serve(isFile, "GET", "/x").status, 404);
}

// A modification time of zero counts as unknown: there is no Last-Modified line. An
// If-Modified-Since of a later date, which would otherwise give 304, leaves the reply a full 200.
TEST(FilePublisher, EpochTimeHasNoLastModified) {
  TempDir dir;
  std::string path = dir.write("a.css", "x");
  setTime(path, 0, 0);
  FilePublisher p(dir.path());
  Reply r = serve(p, "GET", "/a.css", "", {{"If-Modified-Since", treeDate}, {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, "Content-Type: text/css; charset=utf-8\nAccept-Ranges: bytes\nContent-Length: 1\n");
}

// The status reports that the user may not read: run the lookups in a child
// that has given up root, which would otherwise bypass every permission.
TEST(FilePublisher, ForbiddenAsUnprivilegedUser) {
  TempDir dir;
  // The child must still be able to search the temp dir after it changes identity.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  dir.write("secret.css", "s");
  dir.write("locked/inner.css", "i");
  dir.write("noread/open.css", "o");
  dir.write("public.css", "p");
  ASSERT_EQ(::chmod(dir.file("secret.css").c_str(), 0600), 0);
  // Others cannot search locked, so everything under it is 403, even a name that does not exist.
  ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0700), 0);
  // Others can search noread but not read it, so its listing is 403 while a file named inside it
  // is served.
  ASSERT_EQ(::chmod(dir.file("noread").c_str(), 0711), 0);
  struct Case {
    const char* path;
    const char* reply;  // status and body
  };
  const std::vector<Case> cases = {
      {"/secret.css", "403 403 Forbidden\n"},     {"/locked/", "403 403 Forbidden\n"},
      {"/locked/inner.css", "403 403 Forbidden\n"}, {"/locked/none", "403 403 Forbidden\n"},
      {"/noread/", "403 403 Forbidden\n"},        {"/noread/open.css", "200 o"},
      {"/public.css", "200 p"},
  };

  ChildResult child = inChild([&](std::string& out) {
    // Only a child running as root changes identity. setgroups comes first because it needs
    // privilege, and the gid changes before the uid because setgid fails once the uid is no longer
    // root.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      return 2;
    FilePublisher publisher(dir.path());
    for (const auto& c : cases) {
      Reply r = serve(publisher, "GET", c.path);
      out += std::to_string(r.status) + " " + r.body + "|";
    }
    return 0;
  });
  ASSERT_EQ(child.exitCode, 0) << "could not drop privileges";
  std::string expected;
  for (const auto& c : cases) expected += std::string(c.reply) + "|";
  EXPECT_EQ(child.out, expected);
}

// fileReply reads by position: where the descriptor stands does not matter
// and does not change, and a sniffed file is read once.
TEST(FileReply, ReadsByPosition) {
  TempDir dir;
  // The leading "%PDF-" makes "doc" sniff as PDF, while "doc.css" takes its type from its
  // extension. At 70005 bytes the file spans several copy chunks.
  const std::string contents = "%PDF-" + patternBytes(70000);
  for (const char* name : {"doc", "doc.css"}) {
    SCOPED_TRACE(name);
    int fd = ::open(dir.write(name, contents).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The offset is moved first, which shows that the body still starts at byte 0 and that the
    // offset is left unchanged.
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    Request r;
    r.method = "GET";
    RecordingWriter w;
    // The size is passed in rather than taken from fd, and the timestamp has zero nanoseconds.
    run(fileReply(w, r, name, Timestamp{treeSeconds, 0}, static_cast<int64_t>(contents.size()), fd));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sent().get("Content-Type"), std::string(name) == "doc" ? "application/pdf" : "text/css; charset=utf-8");
    EXPECT_EQ(w.body(), contents);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1000);

    // The same descriptor, now with a range: bytes 5-9 are read by position.
    r.headers.set("Range", "bytes=5-9");
    RecordingWriter ranged;
    run(fileReply(ranged, r, name, Timestamp{treeSeconds, 0}, static_cast<int64_t>(contents.size()), fd));
    EXPECT_EQ(ranged.status(), 206);
    EXPECT_EQ(ranged.body(), contents.substr(5, 5));
    ::close(fd);
  }
}

TEST(FileReply, ShortFileAndFailedWrite) {
  TempDir dir;
  const std::string contents = patternBytes(100000);
  std::string path = dir.write("big.css", contents);
  Request r;
  r.method = "GET";

  // The file is shorter than the size taken at open: the body ends early.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  RecordingWriter w;
  // The claimed size is 150000 but the file holds 100000. Content-Length still says 150000, and
  // the body stops at the file's real end.
  run(fileReply(w, r, "big.css", Timestamp{treeSeconds, 0}, 150000, fd));
  ::close(fd);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent().get("Content-Length"), "150000");
  EXPECT_EQ(w.body(), contents);

  // A failed write ends the copy.
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  RecordingWriter failing;
  // The body ends up with just the first 32768 bytes: the copy moves in chunks of that size and
  // stops when the write that would pass 50000 fails.
  failing.failWritesAfter = 50000;
  run(fileReply(failing, r, "big.css", Timestamp{treeSeconds, 0}, 100000, fd));
  EXPECT_EQ(failing.body(), contents.substr(0, 32768));
  ::close(fd);
}

TEST(DirectoryListing, ReadFailureIsLogged) {
  TempDir dir;
  int logPipe[2];
  ASSERT_EQ(::pipe(logPipe), 0);
  setLogFd(logPipe[1]);
  std::string path = dir.write("not-a-dir", "x");
  // A regular file's descriptor makes reading directory entries fail with "not a directory".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  RecordingWriter w;
  // Set before the call, so that the final header check shows which fields already set survive the
  // error reply.
  w.headers().set("Last-Modified", treeDate);
  Request r;
  r.method = "GET";
  run(directoryListing(w, r, fd, path));
  ::close(fd);
  setLogFd(2);
  ::close(logPipe[1]);
  char buf[512];
  // A single read is enough for one short log line.
  ssize_t n = ::read(logPipe[0], buf, sizeof buf);
  ::close(logPipe[0]);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<size_t>(n));
  const std::string message = "http: error reading directory: readdirent " + path + ": not a directory\n";
  ASSERT_GE(line.size(), message.size());
  // Only the tail is compared, so whatever prefix the logger adds does not matter.
  EXPECT_EQ(line.substr(line.size() - message.size()), message);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(headerText(w.sent()), lm + errorHeaders());  // the plain form keeps Last-Modified
  EXPECT_EQ(w.body(), "Error reading directory\n");
}

TEST(DirectoryListing, Links) {
  // A leading colon segment gets "./", while a colon after a slash needs none. "*" stays as it is
  // in a file name but becomes "%2A" in a directory name, and blanks and "?" are percent-encoded.
  std::pair<const char*, const char*> cases[] = {
      {"*", "*"},          {"*/", "%2A/"},      {"a:b", "./a:b"},   {"a/b:c", "a/b:c"},
      {"my file", "my%20file"}, {"?x", "%3Fx"}, {"sub:dir/", "./sub:dir/"},
  };
  for (auto [name, link] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(listingLink(name), link);
  }
}

}  // namespace
}  // namespace lantrel
