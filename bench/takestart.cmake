qv_benchmark(takestart SOURCES ${CMAKE_CURRENT_LIST_DIR}/takestart.cpp DEPS qv_encoding)
