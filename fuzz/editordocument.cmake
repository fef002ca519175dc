# The editor document's stored state (a track's user meta) and its window frame text.
qv_fuzzer(editordocument SOURCES ${CMAKE_CURRENT_LIST_DIR}/editordocument.cpp DEPS qv_editor_document qv_library plat_foundation Qt6::Widgets)
