# Session tickets: the ticket opener and the session-state decoder.
lantrel_add_fuzzer(fuzz_tickets_open
  SOURCES tickets_open_fuzz.cpp ${SRC}/transport/tls/session_ticket.cpp
  LIBS OpenSSL::Crypto)
