include(${SRC}/transport/tls/crypto_sources.cmake)
set(KYBER_SOURCES ${SRC}/transport/tls/kyber768.cpp ${SRC}/transport/tls/kyber768_encoding.cpp
    ${SRC}/transport/tls/kyber768_hash.cpp ${SRC}/transport/tls/kyber768_kem.cpp ${SRC}/transport/tls/kyber768_pke.cpp
    ${SRC}/transport/tls/kyber768_poly.cpp ${SRC}/transport/tls/mlkem768.cpp)
lantrel_add_fuzzer(fuzz_kyber768
  SOURCES kyber768_fuzz.cpp ${KYBER_SOURCES}
  LIBS OpenSSL::Crypto)
lantrel_add_fuzzer(fuzz_mlkem768
  SOURCES mlkem768_fuzz.cpp ${KYBER_SOURCES} ${SRC}/transport/tls/hybrid_key_share.cpp ${LANTREL_TLS_CRYPTO_SOURCES}
    ${SRC}/transport/tls/tls_types.cpp ${SRC}/transport/tls/alert.cpp
  LIBS OpenSSL::Crypto)
