qv_benchmark(export SOURCES ${CMAKE_CURRENT_LIST_DIR}/export.cpp DEPS qv_editor qv_library_model)
