# HTTP/2: the frame parser with the header-block rules, and the HPACK decoder.
set(_fz ${CMAKE_CURRENT_SOURCE_DIR})
set(_h2 ${SRC}/transport/http2)
set(_hpack_sources ${_h2}/hpack_decoder.cpp ${_h2}/hpack_encoder.cpp ${_h2}/hpack_huffman.cpp
    ${_h2}/hpack_integer.cpp ${_h2}/hpack_string.cpp ${_h2}/hpack_table.cpp)
lantrel_add_fuzzer(fuzz_http2_frames
  SOURCES ${_fz}/http2_frames_fuzz.cpp ${_h2}/frame.cpp ${_h2}/header_block.cpp ${_hpack_sources}
          ${SRC}/transport/header_map.cpp ${SRC}/transport/http_syntax.cpp)
lantrel_add_fuzzer(fuzz_hpack_decoder
  SOURCES ${_fz}/http2_hpack_decoder_fuzz.cpp ${_hpack_sources})
lantrel_add_fuzzer(fuzz_http2_session
  SOURCES ${_fz}/http2_session_fuzz.cpp ${_h2}/session.cpp ${_h2}/frame.cpp ${_h2}/header_block.cpp ${_h2}/header_budget.cpp
          ${_h2}/request_builder.cpp ${_h2}/admission.cpp ${_hpack_sources}
          ${SRC}/transport/header_map.cpp ${SRC}/transport/request_target.cpp ${SRC}/transport/http_syntax.cpp)
# The session hands out the shared Request, whose header names Asio's
# awaitable; Asio 1.22 recognises coroutines under GCC but not under clang
# with libstdc++, so the fuzz build says they are there.
if(LANTREL_FUZZ)
  target_compile_definitions(fuzz_http2_session PRIVATE ASIO_STANDALONE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
