# Start-up to the first window against a bare Qt window (see bench/README.md).
find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(bench_startup_window ${CMAKE_CURRENT_LIST_DIR}/startup-window.cpp)
target_link_libraries(bench_startup_window PRIVATE Qt6::Widgets)
qv_benchmark(startup SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup.cpp DEPS PkgConfig::XCB)
target_compile_definitions(bench_startup PRIVATE QV_PROGRAM_PATH="$<TARGET_FILE:quavix-studio>"
  QV_BARE_WINDOW_PATH="$<TARGET_FILE:bench_startup_window>")
add_dependencies(bench_startup quavix-studio bench_startup_window)
