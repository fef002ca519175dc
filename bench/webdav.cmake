# Online-disk (WebDAV) uploads against `curl -T` to the same server (see bench/README.md).
qv_benchmark(webdav SOURCES ${CMAKE_CURRENT_LIST_DIR}/webdav.cpp DEPS qv_exporter plat_foundation qv_exporter_sshtest)
