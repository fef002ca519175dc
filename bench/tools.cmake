qv_benchmark(tools SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools.cpp DEPS qv_tools)
