# Publishing: sniffing, Range and date parsing, extension lookups, listings.
lantrel_add_bench(publish_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/publish_bench.cpp LIBS lantrel_publish)
