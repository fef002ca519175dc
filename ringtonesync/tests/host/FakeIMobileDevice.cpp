// The calls of libimobiledevice a sync program makes, logged to standard output: what the shim
// passes through reaches these. "/com.apple.iTunes.restore-lock" exists when
// QV_FAKE_RESTORE_LOCK is set.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

__attribute__((visibility("default"))) int np_post_notification(void *, const char *notification)
{
    // A null string is printed as "(null)", because handing null to %s is undefined.
    std::printf("library post %s\n", notification ? notification : "(null)");
    std::fflush(stdout);
    return 0;
}

__attribute__((visibility("default"))) int afc_remove_path(void *, const char *path)
{
    std::printf("library remove %s\n", path ? path : "(null)");
    std::fflush(stdout);
    return 0;
}

__attribute__((visibility("default"))) int afc_remove_path_and_contents(void *, const char *path)
{
    std::printf("library remove all %s\n", path ? path : "(null)");
    std::fflush(stdout);
    return 0;
}

__attribute__((visibility("default"))) int afc_rename_path(void *, const char *from, const char *to)
{
    std::printf("library rename %s to %s\n", from ? from : "(null)", to ? to : "(null)");
    std::fflush(stdout);
    return 0;
}

// The answer lies in the return value alone: *info is null on success too, so a caller must not
// read entries from it.
__attribute__((visibility("default"))) int afc_get_file_info(void *, const char *path, char ***info)
{
    *info = nullptr;
    // The variable counts as set even with an empty value. The path is compared only when it is
    // set, and must not be null then.
    const bool exists = std::getenv("QV_FAKE_RESTORE_LOCK") && std::strcmp(path, "/com.apple.iTunes.restore-lock") == 0;
    return exists ? 0 : 8; // AFC_E_OBJECT_NOT_FOUND
}

// There is nothing to free, since afc_get_file_info hands out only null.
__attribute__((visibility("default"))) int afc_dictionary_free(char **) { return 0; }
}
