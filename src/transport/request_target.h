// The request-target parser shared by both HTTP layers (RFC 9112 section 3.2,
// RFC 3986). Pure code over bytes: no I/O, no Asio.
#pragma once

#include <string_view>

#include "transport/result.h"
#include "transport/url.h"

namespace lantrel {

// parseRequestTarget: parses a request target into url, reusing url's
// storage (every field is overwritten). The forms accepted:
//   - "*": path "*", nothing else set;
//   - the authority form ("host:port") when method is exactly "CONNECT" and
//     the target does not begin with "/": host is the authority, scheme and
//     path stay empty (a "/..." after the authority becomes the path);
//   - the origin form ("/path?query");
//   - an absolute URI ("scheme://authority/path?query"); the scheme is
//     lower-cased, the host kept as sent, user information is checked and
//     dropped, a rootless form ("scheme:opaque") leaves the path empty.
// The raw query is everything after the first "?", undecoded. The path is
// percent-decoded; rawPath holds the path as sent only when pathEncode of the
// decoded path would differ from it.
// Returns an error (url left in an unspecified state) for: a byte below 0x20
// or 0x7F anywhere, an empty target, a malformed percent-escape, a relative
// target that does not begin with "/", a scheme that is empty, and an
// authority with a bad port, bad characters or a bad IPv6 literal.
Result<void> parseRequestTarget(std::string_view method, std::string_view target, Url& url);

}  // namespace lantrel
