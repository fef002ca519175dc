# Effect unit preset files.
qv_fuzzer(presets SOURCES ${CMAKE_CURRENT_LIST_DIR}/presets.cpp DEPS qv_effects_ui)
