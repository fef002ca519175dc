# Meta lists and version files of library packages (written by other programs and versions).
qv_fuzzer(librarymeta SOURCES ${CMAKE_CURRENT_LIST_DIR}/librarymodel.cpp DEPS qv_library_model plat_foundation)
# The Info.plist of packaged tracks that other users send.
qv_fuzzer(packagedtrackinfo SOURCES ${CMAKE_CURRENT_LIST_DIR}/packagedtrackinfo.cpp DEPS qv_library_model plat_foundation)
