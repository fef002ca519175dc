qv_benchmark(peakpass SOURCES ${CMAKE_CURRENT_LIST_DIR}/editorviews.cpp DEPS qv_editor_views qv_editor)
