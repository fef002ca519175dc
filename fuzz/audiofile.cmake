qv_fuzzer(audiofile SOURCES ${CMAKE_CURRENT_LIST_DIR}/audiofile.cpp DEPS plat_audiotoolbox)
