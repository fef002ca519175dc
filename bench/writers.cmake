qv_benchmark(writers SOURCES ${CMAKE_CURRENT_LIST_DIR}/writers.cpp DEPS qv_encoding qv_engine)
