# Session archives (files of other users, shared sessions) and recurrence rules (from calendars).
qv_fuzzer(session SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessions.cpp DEPS qv_sessions)
target_compile_definitions(fuzz_session PRIVATE FUZZ_SESSION)
qv_fuzzer(recurrence SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessions.cpp DEPS qv_sessions)
target_compile_definitions(fuzz_recurrence PRIVATE FUZZ_RECURRENCE)
# Calendar files (the sessions calendar, edited by other programs).
qv_fuzzer(calendar SOURCES ${CMAKE_CURRENT_LIST_DIR}/calendar.cpp DEPS qv_sessions)
