# Installs the exporter's part of the build tree into a fresh prefix (no second build) and loads the installed
# OVLExporter, which must find and run the handlers installed beside it.
set(prefix ${BUILD_DIR}/exporter-install-check)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component application
  RESULT_VARIABLE result OUTPUT_QUIET)
if(result)
  message(FATAL_ERROR "installing into ${prefix} failed: ${result}")
endif()
foreach(f ${LIBDIR}/libOVLExporter.so.0 "${LIBDIR}/OVLExporter/Handlers/Mail Scripts/Mail"
          ${LIBDIR}/OVLExporter/Handlers/itunesscripts)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
execute_process(COMMAND ${CHECK} ${prefix}/${LIBDIR}/libOVLExporter.so.0 ${prefix}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(result)
  message(FATAL_ERROR "the installed library did not find its handlers")
endif()
file(REMOVE_RECURSE ${prefix})
