# An editor's stored settings read from property-list bytes, then fenced and read through.
qv_fuzzer(editorsettings SOURCES ${CMAKE_CURRENT_LIST_DIR}/editorsettings.cpp DEPS qv_editor plat_foundation)
