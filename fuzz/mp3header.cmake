qv_fuzzer(mp3header SOURCES ${CMAKE_CURRENT_LIST_DIR}/mp3header.cpp DEPS qv_encoding)
