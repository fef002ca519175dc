qv_fuzzer(muxerjournal SOURCES ${CMAKE_CURRENT_LIST_DIR}/muxerjournal.cpp DEPS plat_audiotoolbox)
