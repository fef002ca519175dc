# What a drop on an export target carries, from payloads of every drag type it reads.
qv_fuzzer(exportdrops SOURCES ${CMAKE_CURRENT_LIST_DIR}/exportdrops.cpp DEPS qv_exporter_ui plat_foundation)
