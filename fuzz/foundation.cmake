# Property-list reading (XML and binary) and keyed-archive decoding.
qv_fuzzer(plist SOURCES ${CMAKE_CURRENT_LIST_DIR}/foundation.cpp DEPS plat_foundation)
target_compile_definitions(fuzz_plist PRIVATE FUZZ_PLIST)
qv_fuzzer(keyedarchive SOURCES ${CMAKE_CURRENT_LIST_DIR}/foundation.cpp DEPS plat_foundation)
target_compile_definitions(fuzz_keyedarchive PRIVATE FUZZ_KEYEDARCHIVE)
