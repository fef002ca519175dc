# Capture files (trailer, index stream, records and playback), frame records and the pixel code,
# and region blocks.
foreach(name capture_file capture_frames capture_region)
  qv_fuzzer(${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture.cpp DEPS qv_capture_display)
endforeach()
target_compile_definitions(fuzz_capture_file PRIVATE FUZZ_CAPTURE_FILE)
target_compile_definitions(fuzz_capture_frames PRIVATE FUZZ_CAPTURE_FRAMES)
target_compile_definitions(fuzz_capture_region PRIVATE FUZZ_CAPTURE_REGION)
