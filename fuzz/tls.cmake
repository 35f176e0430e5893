# TLS codecs: the ClientHello decoder, the record layer's incoming side and
# handshake-message reassembly.
set(TLS ${SRC}/transport/tls)
include(${TLS}/crypto_sources.cmake)
lantrel_add_fuzzer(fuzz_tls_client_hello
  SOURCES tls_client_hello_fuzz.cpp ${TLS}/client_hello.cpp)
lantrel_add_fuzzer(fuzz_tls_record
  SOURCES tls_record_fuzz.cpp ${TLS}/record_layer.cpp ${TLS}/record_protection.cpp ${TLS}/handshake_assembler.cpp
    ${TLS}/alert.cpp ${TLS}/tls_types.cpp ${LANTREL_TLS_CRYPTO_SOURCES} ${TLS}/key_schedule.cpp ${TLS}/cipher_suites.cpp
  LIBS OpenSSL::Crypto)
lantrel_add_fuzzer(fuzz_tls_handshake_assembler
  SOURCES tls_handshake_assembler_fuzz.cpp ${TLS}/handshake_assembler.cpp)
# The record layer under TLS 1.2: each record cipher, the CBC suites' padding
# and MAC checks, and the change_cipher_spec that switches reading to new keys.
lantrel_add_fuzzer(fuzz_tls12_record
  SOURCES tls12_record_fuzz.cpp ${TLS}/record_layer.cpp ${TLS}/record_protection.cpp ${TLS}/handshake_assembler.cpp
    ${TLS}/alert.cpp ${TLS}/tls_types.cpp ${LANTREL_TLS_CRYPTO_SOURCES} ${TLS}/key_schedule.cpp ${TLS}/cipher_suites.cpp
  LIBS OpenSSL::Crypto)
