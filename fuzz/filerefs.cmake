qv_fuzzer(filerefs SOURCES ${CMAKE_CURRENT_LIST_DIR}/filerefs.cpp DEPS qv_filerefs)
