lantrel_add_bench(kyber768_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kyber768_bench.cpp LIBS lantrel_kyber)
