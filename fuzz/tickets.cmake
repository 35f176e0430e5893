# Session tickets: the ticket opener and the session-state decoder.
include(${SRC}/transport/tls/crypto_sources.cmake)
lantrel_add_fuzzer(fuzz_tickets_open
  SOURCES tickets_open_fuzz.cpp ${SRC}/transport/tls/session_ticket.cpp ${LANTREL_TLS_CRYPTO_SOURCES}
  LIBS OpenSSL::Crypto)
