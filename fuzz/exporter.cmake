# The export history and shortcut lists of the shared exporter domain, which every program of the
# maker writes and the user may edit.
qv_fuzzer(exporterprefs SOURCES ${CMAKE_CURRENT_LIST_DIR}/exporterprefs.cpp DEPS qv_exporter)
# Listings of SSH servers: `ls -l` output read by the SCP connection, and the names and modes of
# SFTP directory entries taken into listings and the listing cache.
qv_fuzzer(sshlisting SOURCES ${CMAKE_CURRENT_LIST_DIR}/sshlisting.cpp DEPS qv_exporter)
qv_fuzzer(sftpentries SOURCES ${CMAKE_CURRENT_LIST_DIR}/sftpentries.cpp DEPS qv_exporter)
# The FTP server's MLSD and LIST answers.
qv_fuzzer(ftplisting SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftplisting.cpp DEPS qv_exporter)
# The online disk's PROPFIND multistatus answers.
qv_fuzzer(multistatus SOURCES ${CMAKE_CURRENT_LIST_DIR}/multistatus.cpp DEPS qv_exporter)
