# Tools library: handle expansion in every format; handle splicing and shuffling with ranges
# near 2^32.
qv_fuzzer(tools_decompress SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools.cpp DEPS qv_tools)
target_compile_definitions(fuzz_tools_decompress PRIVATE FUZZ_TOOLS_DECOMPRESS)
qv_fuzzer(tools_splice SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools.cpp DEPS qv_tools)
target_compile_definitions(fuzz_tools_splice PRIVATE FUZZ_TOOLS_SPLICE)
# The four UTF conversions and their counts over arbitrary units.
qv_fuzzer(tools_utf SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools.cpp DEPS qv_tools)
target_compile_definitions(fuzz_tools_utf PRIVATE FUZZ_TOOLS_UTF)
# The formatter with formats from the input (matching arguments, no %n), and pattern
# replacement in strings and handles with pattern, replacement and size from the input.
foreach(name tools_format tools_munge)
  qv_fuzzer(${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools.cpp DEPS qv_tools)
endforeach()
target_compile_definitions(fuzz_tools_format PRIVATE FUZZ_TOOLS_FORMAT)
target_compile_definitions(fuzz_tools_munge PRIVATE FUZZ_TOOLS_MUNGE)
# Hash tables from their text form, over bytes and over UTF-16 text; saved and loaded back.
qv_fuzzer(tools_hashload SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools.cpp DEPS qv_tools)
target_compile_definitions(fuzz_tools_hashload PRIVATE FUZZ_TOOLS_HASHLOAD)
# Encoding detection and both normalisations over arbitrary text.
qv_fuzzer(tools_encoding SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools.cpp DEPS qv_tools)
target_compile_definitions(fuzz_tools_encoding PRIVATE FUZZ_TOOLS_ENCODING)
# The Unicode formatter with UTF-16 formats from the input (matching arguments, no %n).
qv_fuzzer(tools_uformat SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools.cpp DEPS qv_tools)
target_compile_definitions(fuzz_tools_uformat PRIVATE FUZZ_TOOLS_UFORMAT)
