# Publishing: the pure parsers of content types, dates, entity tags and ranges.
set(_fz ${CMAKE_CURRENT_SOURCE_DIR})
lantrel_add_fuzzer(fuzz_sniff
  SOURCES ${_fz}/publish_sniff_fuzz.cpp ${SRC}/transport/sniff.cpp)
lantrel_add_fuzzer(fuzz_range_header
  SOURCES ${_fz}/publish_range_header_fuzz.cpp ${SRC}/publish/byte_ranges.cpp)
lantrel_add_fuzzer(fuzz_http_date
  SOURCES ${_fz}/publish_http_date_fuzz.cpp ${SRC}/publish/http_date_parse.cpp ${SRC}/transport/http_date.cpp
          ${SRC}/transport/http_syntax.cpp)
lantrel_add_fuzzer(fuzz_entity_tag
  SOURCES ${_fz}/publish_entity_tag_fuzz.cpp ${SRC}/publish/entity_tags.cpp)
lantrel_add_fuzzer(fuzz_media_type_lines
  SOURCES ${_fz}/publish_media_type_lines_fuzz.cpp ${SRC}/publish/media_type_lines.cpp ${SRC}/publish/unicode_text.cpp
          ${SRC}/transport/http_syntax.cpp)
