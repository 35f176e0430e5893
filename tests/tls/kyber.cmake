lantrel_add_test(kyber768_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kyber768_test.cpp ${CMAKE_CURRENT_LIST_DIR}/lattice_kem_test.cpp
  LIBS lantrel_kyber)
# The known-answer vectors live in tests/testdata.
target_compile_definitions(kyber768_test PRIVATE LANTREL_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/testdata")
