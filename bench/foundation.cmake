qv_benchmark(foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/foundation.cpp DEPS plat_foundation)
