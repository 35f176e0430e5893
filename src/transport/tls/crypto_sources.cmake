# The crypto files, one concept a file; the TLS codec library and the fuzz
# targets that build TLS sources directly both take this list.
set(LANTREL_TLS_CRYPTO_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ciphers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hmac_sha1.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_share.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signature.cpp)
