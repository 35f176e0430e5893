# Publishing: the pure parsers of content types, dates, entity tags and ranges.
lantrel_add_fuzzer(fuzz_sniff
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/publish_sniff_fuzz.cpp ${SRC}/transport/sniff.cpp)
