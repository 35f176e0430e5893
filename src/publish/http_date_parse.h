// Parsing the HTTP-date of request headers (RFC 9110 section 5.6.7).
// Pure: no I/O besides reading the host's local time-zone rules.
#pragma once

#include <optional>
#include <string_view>

#include "transport/http_date.h"

namespace lantrel {

// parseHttpDate: the instant named by text in one of the three HTTP-date
// forms, tried in order: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6
// 08:49:37 1994"). Names match without regard to ASCII case; every blank of
// a form matches a run of blanks; the seconds may carry a fraction ("." or
// "," and digits); the date must exist. In the RFC 850 form a two-digit year
// below 69 lies in 20xx, and the zone may be "GMT", "UTC", or an
// abbreviation of three upper-case letters, or four or five ending in "T":
// one that the local time zone uses applies its offset, any other reads as
// UTC. nullopt when no form accepts the whole text.
std::optional<Timestamp> parseHttpDate(std::string_view text);

}  // namespace lantrel
