# qv_library(<target> [DEPS <targets...>])
# One library per folder: every .cpp of the folder (not its tests) is compiled in, and the folder
# is the include directory its users see.
function(qv_library target)
  cmake_parse_arguments(QV "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(srcs)
    add_library(${target} STATIC ${srcs} ${hdrs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${QV_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${QV_DEPS})
  endif()
endfunction()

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
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${QV_LABEL} TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endfunction()
