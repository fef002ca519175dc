# SFTP and SCP uploads against OpenSSH's own clients (see bench/README.md).
qv_benchmark(ssh SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssh.cpp DEPS qv_exporter plat_foundation qv_exporter_sshtest)
