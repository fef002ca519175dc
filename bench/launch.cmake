# The small starter through which the benchmarks measure whole processes (see BenchTools.h).
add_executable(bench_launch ${CMAKE_CURRENT_LIST_DIR}/launch.cpp)
if(QV_TESTS)
  add_test(NAME bench_launch.help COMMAND bench_launch --help)
  set_tests_properties(bench_launch.help PROPERTIES LABELS unit TIMEOUT 60 PASS_REGULAR_EXPRESSION "^Usage: bench_launch")
endif()
