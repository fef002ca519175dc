# qv_library(<target> [PARTS <subfolders...>] [DEPS <targets...>] [PRIVATE <targets...>])
# One library per folder: every .cpp of the folder (not its tests) is compiled in, and the folder
# is the include directory its users see. PARTS are subfolders built into the same library, each
# an include directory too (the layer table says which part may use which). DEPS are what the
# folder's headers expose to its users; PRIVATE what only its sources use.
function(qv_library target)
  cmake_parse_arguments(QV "" "" "PARTS;DEPS;PRIVATE" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(part IN LISTS QV_PARTS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${part})
  endforeach()
  set(srcs)
  set(hdrs)
  foreach(dir IN LISTS dirs)
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    file(GLOB dir_hdrs CONFIGURE_DEPENDS ${dir}/*.h)
    list(APPEND srcs ${dir_srcs})
    list(APPEND hdrs ${dir_hdrs})
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs} ${hdrs})
    target_include_directories(${target} PUBLIC ${dirs})
    target_link_libraries(${target} PUBLIC ${QV_DEPS} PRIVATE ${QV_PRIVATE})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dirs})
    target_link_libraries(${target} INTERFACE ${QV_DEPS})
  endif()
endfunction()

# What a server or display test's registration adds: a set of the private services of
# scripts/start-services of its own (ctest's resource "services"; the test main takes up the
# set's environment), so that ctest runs such tests side by side without sharing a bus, a sound
# server or a display.
set(QV_SERVICE_SET RESOURCE_GROUPS services:1)
# The same for a test that plays or records through the sound server and judges what it hears by
# the server's clock: it also takes the one "realtime" slot, so that whatever the number of sets,
# no two such tests run at once (side by side on a busy machine they starve each other's players
# and recorders), while tests of the other sets run beside it.
set(QV_REAL_TIME_SERVICE_SET RESOURCE_GROUPS services:1,realtime:1)
# The test folders (beside those whose executables use plat_servertest, the sound server's test
# helpers) whose tests record or play in real time.
set(QV_REAL_TIME_TEST_FOLDERS app/tests/gui app/tests/server sessions/ui/tests/server sessions/ui/tests/gui
  library/ui/tests/server library/ui/tests/gui editor/ui/document/tests/gui platform/audiounit/tests/server)

# qv_tests(<executable> LABEL <unit|server|gui> SOURCES <files...> [DEPS <targets...>])
# One GoogleTest executable registered with CTest; the shared test main creates the Qt
# application object, so tests may use the main loop.
function(qv_tests exe)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(QV "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT QV_LABEL)
    set(QV_LABEL unit)
  endif()
  add_executable(${exe} ${QV_SOURCES})
  target_link_libraries(${exe} PRIVATE ${QV_DEPS} plat_testmain)
  set(props LABELS ${QV_LABEL} TIMEOUT 300)
  list(GET QV_SOURCES 0 first)
  get_filename_component(folder ${first} DIRECTORY)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${folder})
  if(QV_LABEL STREQUAL unit)
  elseif("plat_servertest" IN_LIST QV_DEPS OR folder IN_LIST QV_REAL_TIME_TEST_FOLDERS)
    list(APPEND props ${QV_REAL_TIME_SERVICE_SET})
  else()
    list(APPEND props ${QV_SERVICE_SET})
  endif()
  gtest_discover_tests(${exe} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
endfunction()

# qv_folder_tests(<prefix> DEPS <targets...>)
# A folder's tests: tests/*.cpp (label unit), tests/server/*.cpp (label server: they need the
# private sound server or D-Bus from scripts/start-services) and tests/gui/*.cpp (label gui).
function(qv_folder_tests prefix)
  cmake_parse_arguments(QV "" "" "DEPS" ${ARGN})
  foreach(kind unit server gui)
    if(kind STREQUAL unit)
      file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
      set(exe ${prefix}_tests)
    else()
      file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${kind}/*.cpp)
      set(exe ${prefix}_${kind}_tests)
    endif()
    if(srcs)
      qv_tests(${exe} LABEL ${kind} SOURCES ${srcs} DEPS ${QV_DEPS})
    endif()
  endforeach()
endfunction()

# qv_fuzzer(<name> SOURCES <files...> DEPS <targets...>): fuzz_<name>, part of fuzz_all.
function(qv_fuzzer name)
  cmake_parse_arguments(QV "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${QV_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${QV_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all fuzz_${name})
endfunction()

# qv_benchmark(<name> SOURCES <files...> DEPS <targets...>): bench_<name> on Google Benchmark.
function(qv_benchmark name)
  cmake_parse_arguments(QV "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${QV_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${QV_DEPS} benchmark::benchmark)
  add_dependencies(bench_${name} bench_launch) # measures whole processes through it
  # Benchmarks are run by hand; CI only checks that --help answers without starting a run.
  if(QV_TESTS)
    add_test(NAME bench_${name}.help COMMAND bench_${name} --help)
    set_tests_properties(bench_${name}.help PROPERTIES LABELS unit TIMEOUT 60
      PASS_REGULAR_EXPRESSION "^Usage: bench_${name}")
  endif()
endfunction()

# qv_soname(<var> <library file>): the library's soname, for opening it by name at run time.
function(qv_soname var file)
  execute_process(COMMAND objdump -p ${file} OUTPUT_VARIABLE _dynamic)
  string(REGEX MATCH "SONAME +([^ \t\n]+)" _soname "${_dynamic}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "no soname found in ${file}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# qv_on_first_use(<imported targets...>): the libraries' headers and flags only; what links them gets
# platform/ondemand's forwarders instead, which open each library at its first call.
function(qv_on_first_use)
  foreach(_target ${ARGN})
    set_target_properties(${_target} PROPERTIES INTERFACE_LINK_LIBRARIES plat_ondemand INTERFACE_LINK_OPTIONS "")
  endforeach()
endfunction()
