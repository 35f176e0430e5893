# Kyber768 (round 3), as the X25519Kyber768Draft00 hybrid group uses it.
add_library(lantrel_kyber STATIC
  ${CMAKE_CURRENT_LIST_DIR}/kyber768.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber768_encoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber768_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber768_pke.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber768_poly.cpp)
target_link_libraries(lantrel_kyber PUBLIC lantrel_base OpenSSL::Crypto)
