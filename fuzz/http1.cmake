# HTTP/1.x codecs: the request-head parser and the chunked decoder.
set(HTTP1_SRC ${PROJECT_SOURCE_DIR}/src/transport/http1)
lantrel_add_fuzzer(fuzz_http1_head
  SOURCES http1_head_fuzz.cpp ${HTTP1_SRC}/request_head.cpp ${HTTP1_SRC}/header_lines.cpp
          ${PROJECT_SOURCE_DIR}/src/transport/http_syntax.cpp ${PROJECT_SOURCE_DIR}/src/transport/request_target.cpp
          ${PROJECT_SOURCE_DIR}/src/transport/header_map.cpp)
lantrel_add_fuzzer(fuzz_http1_chunked
  SOURCES http1_chunked_fuzz.cpp ${HTTP1_SRC}/chunked_decoder.cpp ${HTTP1_SRC}/header_lines.cpp
          ${PROJECT_SOURCE_DIR}/src/transport/http_syntax.cpp ${PROJECT_SOURCE_DIR}/src/transport/header_map.cpp)
