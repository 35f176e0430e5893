# Session tickets: the session-state codec, ticket sealing and opening, and
# the key ring. Pure code over libcrypto (no Asio), so fuzz targets can build
# the same sources.
set(LANTREL_TICKETS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/session_ticket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ticket_key_ring.cpp
  CACHE INTERNAL "Session-ticket sources")

# Sealing and opening use the crypto files' algorithms, fetched once.
include(${CMAKE_CURRENT_LIST_DIR}/crypto_sources.cmake)
if(NOT TARGET lantrel_crypto)
  add_library(lantrel_crypto STATIC ${LANTREL_TLS_CRYPTO_SOURCES})
  target_link_libraries(lantrel_crypto PUBLIC lantrel_base OpenSSL::Crypto)
endif()

add_library(lantrel_tickets STATIC ${LANTREL_TICKETS_SOURCES})
target_link_libraries(lantrel_tickets PUBLIC lantrel_crypto lantrel_base OpenSSL::Crypto)

# Resumption for one handshake: the TicketHooks the server handshake calls.
# Still no Asio, but it needs the TLS codecs and key schedule.
add_library(lantrel_resumption STATIC ${CMAKE_CURRENT_LIST_DIR}/resumption.cpp)
target_link_libraries(lantrel_resumption PUBLIC lantrel_tickets lantrel_tls_codec)
