# The phone's ringtone list and the texts the phone reports ("ProductVersion", "FSFreeBytes").
qv_fuzzer(ringtonelist SOURCES ${CMAKE_CURRENT_LIST_DIR}/phone.cpp DEPS qv_phone)
