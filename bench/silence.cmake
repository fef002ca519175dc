qv_benchmark(deletesilence SOURCES ${CMAKE_CURRENT_LIST_DIR}/silence.cpp DEPS qv_editor_views qv_editor)
