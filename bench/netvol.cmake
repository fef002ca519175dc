# FTP and SMB uploads against curl and smbclient (see bench/README.md).
qv_benchmark(netvol SOURCES ${CMAKE_CURRENT_LIST_DIR}/netvol.cpp DEPS qv_exporter plat_foundation qv_exporter_sshtest)
