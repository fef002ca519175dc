# Desktop entries, Exec lines and mimeapps.list: files that other packages and users install.
qv_fuzzer(desktopentry SOURCES ${CMAKE_CURRENT_LIST_DIR}/process.cpp DEPS plat_process)
