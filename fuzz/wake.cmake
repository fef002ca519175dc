# The wake program runs as root: its arguments and its list of wake events.
qv_fuzzer(wakeregistry SOURCES ${CMAKE_CURRENT_LIST_DIR}/wakeregistry.cpp DEPS qv_wake_request)
qv_fuzzer(wakeargs SOURCES ${CMAKE_CURRENT_LIST_DIR}/wakeargs.cpp DEPS qv_wake_request)
