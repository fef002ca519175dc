qv_benchmark(devices SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices.cpp DEPS qv_engine)
