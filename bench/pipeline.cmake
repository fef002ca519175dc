qv_benchmark(pipeline SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp DEPS qv_encoding)
