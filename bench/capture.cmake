qv_benchmark(capture SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture.cpp DEPS qv_capture Qt6::Core)
