// Url: the parts of a request target, as the connection layers parse them.
// Kept apart from the request so the pure target parser needs no Asio.
#pragma once

#include <string>

namespace lantrel {

struct Url {
  std::string scheme;    // lower case; empty for origin form and "*"
  std::string host;      // authority of an absolute target or a CONNECT authority
  std::string path;      // percent-decoded
  std::string rawPath;   // as sent; set only when pathEncode(path) differs from it
  std::string rawQuery;  // undecoded text after the first "?"
};

}  // namespace lantrel
