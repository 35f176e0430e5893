// Which TLS connections may carry HTTP/2 (RFC 9113 section 9.2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lantrel::http2 {

// prohibitedCipherSuite: the suite is on the list of RFC 9113 Appendix A.
bool prohibitedCipherSuite(uint16_t suite);

// admissionRefusal: the GOAWAY debug text refusing a connection with this
// TLS version and suite, or nullopt when HTTP/2 may run over it.
std::optional<std::string> admissionRefusal(uint16_t tlsVersion, uint16_t cipherSuite);

}  // namespace lantrel::http2
