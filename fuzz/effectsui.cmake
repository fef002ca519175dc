# Stored user preset lists and the effect chain table's drag payload.
qv_fuzzer(effectsui SOURCES ${CMAKE_CURRENT_LIST_DIR}/effectsui.cpp DEPS qv_effects_ui)
