pkg_check_modules(LIBICAL IMPORTED_TARGET libical)
if(LIBICAL_FOUND)
  qv_benchmark(sessions SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessions.cpp DEPS qv_sessions PkgConfig::LIBICAL)
endif()
