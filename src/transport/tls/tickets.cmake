# Session tickets: the session-state codec, ticket sealing and opening, and
# the key ring. Pure code over libcrypto (no Asio), so fuzz targets can build
# the same sources.
set(LANTREL_TICKETS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/session_ticket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ticket_key_ring.cpp
  CACHE INTERNAL "Session-ticket sources")

add_library(lantrel_tickets STATIC ${LANTREL_TICKETS_SOURCES})
target_link_libraries(lantrel_tickets PUBLIC lantrel_base OpenSSL::Crypto)

# Resumption for one handshake: the TicketHooks the server handshake calls.
# Still no Asio, but it needs the TLS codecs and key schedule.
add_library(lantrel_resumption STATIC ${CMAKE_CURRENT_LIST_DIR}/resumption.cpp)
target_link_libraries(lantrel_resumption PUBLIC lantrel_tickets lantrel_tls_codec)
