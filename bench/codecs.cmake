qv_benchmark(codecs SOURCES ${CMAKE_CURRENT_LIST_DIR}/codecs.cpp DEPS qv_encoding)
