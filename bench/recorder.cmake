qv_benchmark(recorder SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder.cpp DEPS qv_encoding)
