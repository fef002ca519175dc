qv_benchmark(screen SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen.cpp DEPS qv_capture_display)
