# The lattice KEMs of the hybrid groups: Kyber768 (round 3) for
# X25519Kyber768Draft00 and ML-KEM-768 (FIPS 203) for X25519MLKEM768, on one
# shared implementation of the arithmetic, sampling and encodings.
add_library(lantrel_kyber STATIC
  ${CMAKE_CURRENT_LIST_DIR}/kyber768.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber768_encoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber768_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber768_kem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber768_pke.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber768_poly.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mlkem768.cpp)
target_link_libraries(lantrel_kyber PUBLIC lantrel_base OpenSSL::Crypto)
