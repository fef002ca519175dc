// libssh2 (the SFTP and SCP connections) and the crypto library it brings in, opened at the first
// SSH session.
#include "OnDemand.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

// return type, name, parameters, arguments
#define QV_SSH2_FUNCTIONS(X) \
    X(int, libssh2_channel_close, (LIBSSH2_CHANNEL *channel), (channel)) \
    X(int, libssh2_channel_free, (LIBSSH2_CHANNEL *channel), (channel)) \
    X(int, libssh2_channel_get_exit_signal, (LIBSSH2_CHANNEL *channel, char **exitsignal, size_t *exitsignal_len, char **errmsg, size_t *errmsg_len, char **langtag, size_t *langtag_len), (channel, exitsignal, exitsignal_len, errmsg, errmsg_len, langtag, langtag_len)) \
    X(int, libssh2_channel_get_exit_status, (LIBSSH2_CHANNEL *channel), (channel)) \
    X(int, libssh2_channel_handle_extended_data2, (LIBSSH2_CHANNEL *channel, int ignore_mode), (channel, ignore_mode)) \
    X(LIBSSH2_CHANNEL *, libssh2_channel_open_ex, (LIBSSH2_SESSION *session, const char *channel_type, unsigned int channel_type_len, unsigned int window_size, unsigned int packet_size, const char *message, unsigned int message_len), (session, channel_type, channel_type_len, window_size, packet_size, message, message_len)) \
    X(int, libssh2_channel_process_startup, (LIBSSH2_CHANNEL *channel, const char *request, unsigned int request_len, const char *message, unsigned int message_len), (channel, request, request_len, message, message_len)) \
    X(ssize_t, libssh2_channel_read_ex, (LIBSSH2_CHANNEL *channel, int stream_id, char *buf, size_t buflen), (channel, stream_id, buf, buflen)) \
    X(int, libssh2_channel_send_eof, (LIBSSH2_CHANNEL *channel), (channel)) \
    X(void, libssh2_channel_set_blocking, (LIBSSH2_CHANNEL *channel, int blocking), (channel, blocking)) \
    X(int, libssh2_channel_wait_closed, (LIBSSH2_CHANNEL *channel), (channel)) \
    X(int, libssh2_channel_wait_eof, (LIBSSH2_CHANNEL *channel), (channel)) \
    X(ssize_t, libssh2_channel_write_ex, (LIBSSH2_CHANNEL *channel, int stream_id, const char *buf, size_t buflen), (channel, stream_id, buf, buflen)) \
    X(void, libssh2_free, (LIBSSH2_SESSION *session, void *ptr), (session, ptr)) \
    X(int, libssh2_init, (int flags), (flags)) \
    X(int, libssh2_knownhost_check, (LIBSSH2_KNOWNHOSTS *hosts, const char *host, const char *key, size_t keylen, int typemask, struct libssh2_knownhost **knownhost), (hosts, host, key, keylen, typemask, knownhost)) \
    X(void, libssh2_knownhost_free, (LIBSSH2_KNOWNHOSTS *hosts), (hosts)) \
    X(LIBSSH2_KNOWNHOSTS *, libssh2_knownhost_init, (LIBSSH2_SESSION *session), (session)) \
    X(int, libssh2_knownhost_readline, (LIBSSH2_KNOWNHOSTS *hosts, const char *line, size_t len, int type), (hosts, line, len, type)) \
    X(LIBSSH2_CHANNEL *, libssh2_scp_send64, (LIBSSH2_SESSION *session, const char *path, int mode, libssh2_int64_t size, time_t mtime, time_t atime), (session, path, mode, size, mtime, atime)) \
    X(const char *, libssh2_session_banner_get, (LIBSSH2_SESSION *session), (session)) \
    X(int, libssh2_session_disconnect_ex, (LIBSSH2_SESSION *session, int reason, const char *description, const char *lang), (session, reason, description, lang)) \
    X(int, libssh2_session_free, (LIBSSH2_SESSION *session), (session)) \
    X(int, libssh2_session_handshake, (LIBSSH2_SESSION *session, libssh2_socket_t sock), (session, sock)) \
    X(const char *, libssh2_session_hostkey, (LIBSSH2_SESSION *session, size_t *len, int *type), (session, len, type)) \
    X(LIBSSH2_SESSION *, libssh2_session_init_ex, (LIBSSH2_ALLOC_FUNC((*my_alloc)), LIBSSH2_FREE_FUNC((*my_free)), LIBSSH2_REALLOC_FUNC((*my_realloc)), void *abstract), (my_alloc, my_free, my_realloc, abstract)) \
    X(int, libssh2_session_last_errno, (LIBSSH2_SESSION *session), (session)) \
    X(void, libssh2_session_set_timeout, (LIBSSH2_SESSION *session, long timeout), (session, timeout)) \
    X(int, libssh2_sftp_close_handle, (LIBSSH2_SFTP_HANDLE *handle), (handle)) \
    X(LIBSSH2_SFTP *, libssh2_sftp_init, (LIBSSH2_SESSION *session), (session)) \
    X(unsigned long, libssh2_sftp_last_error, (LIBSSH2_SFTP *sftp), (sftp)) \
    X(int, libssh2_sftp_mkdir_ex, (LIBSSH2_SFTP *sftp, const char *path, unsigned int path_len, long mode), (sftp, path, path_len, mode)) \
    X(LIBSSH2_SFTP_HANDLE *, libssh2_sftp_open_ex, (LIBSSH2_SFTP *sftp, const char *filename, unsigned int filename_len, unsigned long flags, long mode, int open_type), (sftp, filename, filename_len, flags, mode, open_type)) \
    X(int, libssh2_sftp_readdir_ex, (LIBSSH2_SFTP_HANDLE *handle, char *buffer, size_t buffer_maxlen, char *longentry, size_t longentry_maxlen, LIBSSH2_SFTP_ATTRIBUTES *attrs), (handle, buffer, buffer_maxlen, longentry, longentry_maxlen, attrs)) \
    X(int, libssh2_sftp_rename_ex, (LIBSSH2_SFTP *sftp, const char *source_filename, unsigned int source_filename_len, const char *dest_filename, unsigned int dest_filename_len, long flags), (sftp, source_filename, source_filename_len, dest_filename, dest_filename_len, flags)) \
    X(int, libssh2_sftp_rmdir_ex, (LIBSSH2_SFTP *sftp, const char *path, unsigned int path_len), (sftp, path, path_len)) \
    X(int, libssh2_sftp_shutdown, (LIBSSH2_SFTP *sftp), (sftp)) \
    X(int, libssh2_sftp_stat_ex, (LIBSSH2_SFTP *sftp, const char *path, unsigned int path_len, int stat_type, LIBSSH2_SFTP_ATTRIBUTES *attrs), (sftp, path, path_len, stat_type, attrs)) \
    X(int, libssh2_sftp_symlink_ex, (LIBSSH2_SFTP *sftp, const char *path, unsigned int path_len, char *target, unsigned int target_len, int link_type), (sftp, path, path_len, target, target_len, link_type)) \
    X(int, libssh2_sftp_unlink_ex, (LIBSSH2_SFTP *sftp, const char *filename, unsigned int filename_len), (sftp, filename, filename_len)) \
    X(ssize_t, libssh2_sftp_write, (LIBSSH2_SFTP_HANDLE *handle, const char *buffer, size_t count), (handle, buffer, count)) \
    X(int, libssh2_userauth_password_ex, (LIBSSH2_SESSION *session, const char *username, unsigned int username_len, const char *password, unsigned int password_len, LIBSSH2_PASSWD_CHANGEREQ_FUNC((*passwd_change_cb))), (session, username, username_len, password, password_len, passwd_change_cb)) \
    X(int, libssh2_userauth_publickey_fromfile_ex, (LIBSSH2_SESSION *session, const char *username, unsigned int username_len, const char *publickey, const char *privatekey, const char *passphrase), (session, username, username_len, publickey, privatekey, passphrase))

// Many libssh2 calls in ordinary use are macros over the _ex functions: libssh2_session_init()
// becomes libssh2_session_init_ex and libssh2_channel_read() becomes libssh2_channel_read_ex. A
// row must therefore name the function that the macro expands to. The callback parameters use
// libssh2's own macros with doubled parentheses: LIBSSH2_ALLOC_FUNC((*my_alloc)) gives void
// *(*my_alloc)(size_t count, void **abstract), a pointer the forwarder can pass on by name. The
// forwarder for libssh2_init calls functions().libssh2_init(flags), which is the table's member
// and not the forwarder itself, so it does not call itself without end.
QV_ONDEMAND_LIBRARY(QV_SSH2_FUNCTIONS, QV_LIBSSH2_SONAME)
