qv_benchmark(ringbuffer SOURCES ${CMAKE_CURRENT_LIST_DIR}/ringbuffer.cpp DEPS qv_engine)
