# Stored effects chains and LV2 plug-in state.
qv_fuzzer(effects SOURCES ${CMAKE_CURRENT_LIST_DIR}/effects.cpp DEPS qv_engine)
