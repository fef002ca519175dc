// libnfs (network volumes over NFS), opened at the first connection to an NFS server.
#include "OnDemand.h"

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw-mount.h>

// return type, name, parameters, arguments
#define QV_NFS_FUNCTIONS(X) \
    X(void, mount_free_export_list, (struct exportnode *exports), (exports)) \
    X(struct exportnode *, mount_getexports, (const char *server), (server)) \
    X(int, nfs_chmod, (struct nfs_context *nfs, const char *path, int mode), (nfs, path, mode)) \
    X(int, nfs_close, (struct nfs_context *nfs, struct nfsfh *nfsfh), (nfs, nfsfh)) \
    X(void, nfs_closedir, (struct nfs_context *nfs, struct nfsdir *nfsdir), (nfs, nfsdir)) \
    X(int, nfs_create, (struct nfs_context *nfs, const char *path, int flags, int mode, struct nfsfh **nfsfh), (nfs, path, flags, mode, nfsfh)) \
    X(void, nfs_destroy_context, (struct nfs_context *nfs), (nfs)) \
    X(struct nfs_context *, nfs_init_context, (void), ()) \
    X(int, nfs_lstat64, (struct nfs_context *nfs, const char *path, struct nfs_stat_64 *st), (nfs, path, st)) \
    X(int, nfs_mkdir, (struct nfs_context *nfs, const char *path), (nfs, path)) \
    X(int, nfs_mount, (struct nfs_context *nfs, const char *server, const char *exportname), (nfs, server, exportname)) \
    X(int, nfs_opendir, (struct nfs_context *nfs, const char *path, struct nfsdir **nfsdir), (nfs, path, nfsdir)) \
    X(struct nfsdirent *, nfs_readdir, (struct nfs_context *nfs, struct nfsdir *nfsdir), (nfs, nfsdir)) \
    X(int, nfs_rename, (struct nfs_context *nfs, const char *oldpath, const char *newpath), (nfs, oldpath, newpath)) \
    X(int, nfs_rmdir, (struct nfs_context *nfs, const char *path), (nfs, path)) \
    X(void, nfs_set_timeout, (struct nfs_context *nfs, int milliseconds), (nfs, milliseconds)) \
    X(int, nfs_stat64, (struct nfs_context *nfs, const char *path, struct nfs_stat_64 *st), (nfs, path, st)) \
    X(int, nfs_symlink, (struct nfs_context *nfs, const char *target, const char *linkname), (nfs, target, linkname)) \
    X(int, nfs_unlink, (struct nfs_context *nfs, const char *path), (nfs, path)) \
    X(int, nfs_utimes, (struct nfs_context *nfs, const char *path, struct timeval *times), (nfs, path, times)) \
    X(int, nfs_write, (struct nfs_context *nfs, struct nfsfh *nfsfh, uint64_t count, const void *buf), (nfs, nfsfh, count, buf))

// The two mount_ functions are declared in the raw mount header but are looked up in the same
// library as the nfs_ ones, so one table serves both. Parameters and arguments are written
// separately in a row and must keep the same order: nfs_write has count before buf in both, and a
// libnfs header that orders them otherwise stops the build here instead of swapping them at run
// time. For nfs_init_context the argument list is an empty pair of parentheses, which still makes
// the call. The table and functions() sit in an unnamed namespace, so the same names in the other
// loaders do not clash.
QV_ONDEMAND_LIBRARY(QV_NFS_FUNCTIONS, QV_LIBNFS_SONAME)
