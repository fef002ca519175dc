qv_benchmark(audiounit SOURCES ${CMAKE_CURRENT_LIST_DIR}/audiounit.cpp DEPS plat_audiounit)
