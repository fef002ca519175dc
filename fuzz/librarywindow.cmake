# The library window's drag payloads (any program may put bytes under the private type) and the
# archived sort order of its track list (read back from the defaults).
qv_fuzzer(librarydrops SOURCES ${CMAKE_CURRENT_LIST_DIR}/librarydrops.cpp DEPS qv_library_ui plat_foundation)
