# Kyber768 and ML-KEM-768: key generation, encapsulation, decapsulation.
lantrel_add_bench(kyber768_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kyber768_bench.cpp LIBS lantrel_kyber)
