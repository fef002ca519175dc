# Installs the phone folder of the build tree into a fresh prefix (no second build) and runs the
# installed library's start-up twice: the first unpacks the plug-in (2), the second finds it (1).
set(prefix ${BUILD_DIR}/install-check)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${prefix} -P ${BUILD_DIR}/cmake_install.cmake
  RESULT_VARIABLE result OUTPUT_QUIET)
if(result)
  message(FATAL_ERROR "installing into ${prefix} failed: ${result}")
endif()
foreach(f ${LIBDIR}/libKBRDynel.so.0 ${LIBDIR}/KBRDynel/Resources/Info.plist ${LIBDIR}/KBRDynel/Resources/BelvineSupport.zip)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
set(ENV{XDG_DATA_HOME} ${prefix}/data)
execute_process(COMMAND ${CHECK} ${prefix}/${LIBDIR}/libKBRDynel.so.0
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(result)
  message(FATAL_ERROR "the installed library did not install its plug-in")
endif()
if(NOT EXISTS "${prefix}/data/Quavix Studio/Plug-ins/BelvineSupport.bundle/Contents/Info.plist")
  message(FATAL_ERROR "no plug-in bundle in ${prefix}/data")
endif()
