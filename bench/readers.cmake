qv_benchmark(readers SOURCES ${CMAKE_CURRENT_LIST_DIR}/readers.cpp DEPS qv_encoding)
