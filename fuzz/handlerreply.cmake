# Replies of the exporter's handler programs (e-mail and media player), read back from programs.
qv_fuzzer(handlerreply SOURCES ${CMAKE_CURRENT_LIST_DIR}/handlerreply.cpp DEPS qv_exporter)
