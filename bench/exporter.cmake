qv_benchmark(exporter SOURCES ${CMAKE_CURRENT_LIST_DIR}/exporter.cpp DEPS qv_exporter plat_foundation)
