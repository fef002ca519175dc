qv_benchmark(editor SOURCES ${CMAKE_CURRENT_LIST_DIR}/editor.cpp DEPS qv_editor)
