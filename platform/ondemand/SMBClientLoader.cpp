// libsmbclient (network volumes over SMB) and the hundred or so Samba libraries it brings in, opened
// at the first connection to a share.
#include "OnDemand.h"

#include <libsmbclient.h>

// return type, name, parameters, arguments
#define QV_SMBCLIENT_FUNCTIONS(X) \
    X(int, smbc_free_context, (SMBCCTX *context, int shutdown_ctx), (context, shutdown_ctx)) \
    X(smbc_close_fn, smbc_getFunctionClose, (SMBCCTX *c), (c)) \
    X(smbc_closedir_fn, smbc_getFunctionClosedir, (SMBCCTX *c), (c)) \
    X(smbc_mkdir_fn, smbc_getFunctionMkdir, (SMBCCTX *c), (c)) \
    X(smbc_open_fn, smbc_getFunctionOpen, (SMBCCTX *c), (c)) \
    X(smbc_opendir_fn, smbc_getFunctionOpendir, (SMBCCTX *c), (c)) \
    X(smbc_readdir_fn, smbc_getFunctionReaddir, (SMBCCTX *c), (c)) \
    X(smbc_rename_fn, smbc_getFunctionRename, (SMBCCTX *c), (c)) \
    X(smbc_rmdir_fn, smbc_getFunctionRmdir, (SMBCCTX *c), (c)) \
    X(smbc_stat_fn, smbc_getFunctionStat, (SMBCCTX *c), (c)) \
    X(smbc_unlink_fn, smbc_getFunctionUnlink, (SMBCCTX *c), (c)) \
    X(smbc_utimes_fn, smbc_getFunctionUtimes, (SMBCCTX *c), (c)) \
    X(smbc_write_fn, smbc_getFunctionWrite, (SMBCCTX *c), (c)) \
    X(void *, smbc_getOptionUserData, (SMBCCTX *c), (c)) \
    X(SMBCCTX *, smbc_init_context, (SMBCCTX *context), (context)) \
    X(SMBCCTX *, smbc_new_context, (void), ()) \
    X(void, smbc_setDebug, (SMBCCTX *c, int debug), (c, debug)) \
    X(void, smbc_setFunctionAuthDataWithContext, (SMBCCTX *c, smbc_get_auth_data_with_context_fn fn), (c, fn)) \
    X(void, smbc_setOptionFallbackAfterKerberos, (SMBCCTX *c, smbc_bool b), (c, b)) \
    X(void, smbc_setOptionNoAutoAnonymousLogin, (SMBCCTX *c, smbc_bool b), (c, b)) \
    X(void, smbc_setOptionUseCCache, (SMBCCTX *c, smbc_bool b), (c, b)) \
    X(void, smbc_setOptionUseKerberos, (SMBCCTX *c, smbc_bool b), (c, b)) \
    X(void, smbc_setOptionUserData, (SMBCCTX *c, void *user_data), (c, user_data)) \
    X(void, smbc_setPort, (SMBCCTX *c, uint16_t port), (c, port)) \
    X(void, smbc_setTimeout, (SMBCCTX *c, int timeout), (c, timeout))

// The smbc_getFunction rows return function pointers held by the context, and callers then call
// those pointers directly, past the forwarders. That is why smbc_open, smbc_stat and the like have
// no rows of their own: opening a file takes smbc_getFunctionOpen from here and then a call to the
// smbc_open_fn it returned. Those pointers lead into the library, so they rely on its staying
// open. In the other direction, smbc_setFunctionAuthDataWithContext hands the library a callback
// of ours, which it calls without passing through this table.
QV_ONDEMAND_LIBRARY(QV_SMBCLIENT_FUNCTIONS, QV_LIBSMBCLIENT_SONAME)
