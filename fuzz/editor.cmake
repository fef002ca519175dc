# Region and marker lists read from property-list bytes, as the editor reads a track's meta data.
qv_fuzzer(editlists SOURCES ${CMAKE_CURRENT_LIST_DIR}/editor.cpp DEPS qv_editor plat_foundation)
