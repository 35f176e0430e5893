// Path and HTML text helpers shared by dispatch, redirects and listings.
// Pure functions over bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transport/url.h"

namespace lantrel {

// isRawPathChar: the path-safe characters (isPathSafe of the HTTP syntax
// helpers) and ! ' ( ) * [ ] %
bool isRawPathChar(unsigned char c);

// pathEncode: copies path-safe bytes, writes every other byte as "%XX"
// (upper-case hexadecimal).
std::string pathEncode(std::string_view text);

// percentDecode: decodes %XX escapes; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

// encodedPath: the raw path when it is made of raw-path characters and
// decodes to the decoded path; "*" for the path "*"; else pathEncode(path).
std::string encodedPath(const Url& url);

// lexicalClean: for a path starting with "/": drops empty and "." elements,
// resolves ".." (never above the root); never ends in "/" unless it is "/".
std::string lexicalClean(std::string_view path);
// lexicalCleanInto: the same into out, reusing its storage (out must not
// alias path).
void lexicalCleanInto(std::string_view path, std::string& out);

// isPlainCanonicalPath: whether path is its own encoding and its own
// canonical form: it starts with "/", every octet is path-safe, and no
// element is empty (but for a trailing "/"), "." or "..". Then
// pathEncode(path) and canonicalPath(path) both equal path.
bool isPlainCanonicalPath(std::string_view path);

// canonicalPath: "/" for "", a leading "/" added, cleaned, and a trailing "/"
// kept when the input had one.
std::string canonicalPath(std::string_view path);

// escapeHtml: escapes & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string escapeHtml(std::string_view text);

}  // namespace lantrel
