# The export history and shortcut lists of the shared exporter domain, which every program of the
# maker writes and the user may edit.
qv_fuzzer(exporterprefs SOURCES ${CMAKE_CURRENT_LIST_DIR}/exporterprefs.cpp DEPS qv_exporter)
