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
