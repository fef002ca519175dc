qv_benchmark(input SOURCES ${CMAKE_CURRENT_LIST_DIR}/input.cpp DEPS qv_engine)
