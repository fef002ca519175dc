qv_benchmark(effects SOURCES ${CMAKE_CURRENT_LIST_DIR}/effects.cpp DEPS qv_engine)
