# Stored peak envelopes of the editor view, as a document hands them back.
qv_fuzzer(peakcache SOURCES ${CMAKE_CURRENT_LIST_DIR}/editorviews.cpp DEPS qv_editor_views qv_editor plat_coreaudio)
