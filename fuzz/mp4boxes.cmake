qv_fuzzer(mp4boxes SOURCES ${CMAKE_CURRENT_LIST_DIR}/mp4boxes.cpp DEPS plat_audiotoolbox)
