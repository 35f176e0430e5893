# TLS: record protection against a bare AEAD loop; full handshakes over
# loopback with the server's CPU per handshake, by key-exchange group (the
# test suite's own client offers the hybrid groups); heap per idle connection;
# the AEAD calls around each record's cipher, by the routes libcrypto offers.
lantrel_add_bench(tls_record_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_record_bench.cpp LIBS lantrel_tls_codec)
lantrel_add_bench(tls_handshake_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_handshake_bench.cpp
  LIBS lantrel_tls lantrel_resumption lantrel_tls_test_support OpenSSL::SSL)
lantrel_add_bench(tls_aead_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_aead_bench.cpp LIBS lantrel_tls_codec)
