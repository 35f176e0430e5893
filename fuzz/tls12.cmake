# The server handshake state machine, TLS 1.2 and 1.3, driven by bytes.
set(TLS ${SRC}/transport/tls)
include(${TLS}/crypto_sources.cmake)
lantrel_add_fuzzer(fuzz_tls_handshake
  SOURCES tls_handshake_fuzz.cpp ${TLS}/alert.cpp ${TLS}/cipher_suites.cpp ${TLS}/client_hello.cpp ${LANTREL_TLS_CRYPTO_SOURCES}
    ${TLS}/handshake_assembler.cpp ${TLS}/handshake_messages.cpp ${TLS}/key_schedule.cpp ${TLS}/negotiation.cpp
    ${TLS}/record_layer.cpp ${TLS}/record_protection.cpp ${TLS}/server_handshake.cpp ${TLS}/server_handshake12.cpp
    ${TLS}/server_handshake13.cpp ${TLS}/tls_types.cpp ${TLS}/hybrid_key_share.cpp ${KYBER_SOURCES}
  LIBS OpenSSL::Crypto)
