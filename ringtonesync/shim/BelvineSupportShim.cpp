// The media-player shim: loaded with LD_PRELOAD into a program that syncs a phone through
// libimobiledevice, it stands in for np_post_notification and for afc_remove_path and the other
// calls that take files away, afc_remove_path_and_contents and afc_rename_path (reaching the
// library's own through dlsym(RTLD_NEXT)), so that the program's sync is bracketed by the sync
// helper and cannot delete the ringtones this system put on the phone. It speaks the distributed
// notifications as D-Bus signals through libdbus-1 on a thread of its own.
#include "BelvineSupportCore.h"

#include <dbus/dbus.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char *kPath = "/com/vevozeder/DistributedNotificationCenter";
constexpr const char *kInterface = "com.vevozeder.DistributedNotificationCenter";
constexpr const char *kMember = "Notification";

belvine::State gState;
belvine::Environment &shimEnvironment();
std::mutex gBusMutex;
DBusConnection *gBus = nullptr;

// On first use: the library's constructor may run before this file's other globals are made.
const std::string &flagPath()
{
    static const std::string path = belvine::flagFilePath();
    return path;
}

DBusConnection *bus()
{
    std::lock_guard lock(gBusMutex);
    if (gBus)
        return gBus;
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    gBus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    dbus_error_free(&error);
    if (gBus)
        dbus_connection_set_exit_on_disconnect(gBus, false);
    return gBus;
}

void post(const char *name, bool withVersion)
{
    DBusConnection *c = bus();
    if (!c)
        return;
    DBusMessage *m = dbus_message_new_signal(kPath, kInterface, kMember);
    if (!m)
        return;
    DBusMessageIter args, dict, entry, variant;
    const char *object = belvine::kObject;
    dbus_message_iter_init_append(m, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &name);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &object);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    if (withVersion) {
        const char *key = "version";
        double version = belvine::kVersion;
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "d", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_DOUBLE, &version);
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&dict, &entry);
    }
    dbus_message_iter_close_container(&args, &dict);
    dbus_connection_send(c, m, nullptr);
    dbus_connection_flush(c);
    dbus_message_unref(m);
}

DBusHandlerResult filter(DBusConnection *, DBusMessage *m, void *)
{
    if (!dbus_message_is_signal(m, kInterface, kMember))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessageIter args;
    const char *name = nullptr;
    const char *object = nullptr;
    if (dbus_message_iter_init(m, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) {
        dbus_message_iter_get_basic(&args, &name);
        if (dbus_message_iter_next(&args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING)
            dbus_message_iter_get_basic(&args, &object);
    }
    // Only the shim's own object: the helper and the framework post with it.
    if (object && std::strcmp(object, belvine::kObject) == 0)
        belvine::notificationReceived(gState, shimEnvironment(), name, object);
    return DBUS_HANDLER_RESULT_HANDLED;
}

bool observe()
{
    DBusConnection *c = bus();
    if (!c)
        return false;
    const std::string rule = std::string("type='signal',interface='") + kInterface + "',member='" + kMember + "'";
    dbus_bus_add_match(c, rule.c_str(), nullptr);
    dbus_connection_add_filter(c, filter, nullptr, nullptr);
    // The bus thread lives as long as the host; it only dispatches signals to the filter.
    std::thread([c] {
        while (dbus_connection_read_write_dispatch(c, 1000)) {
        }
    }).detach();
    return true;
}

// The helper sits in the bundle's Resources beside the folder of this library.
std::string helperPath()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&helperPath), &info) || !info.dli_fname)
        return {};
    std::string self = info.dli_fname;
    const auto slash = self.rfind('/');
    if (slash == std::string::npos)
        return {};
    return self.substr(0, slash) + "/../Resources/belvine-helper";
}

bool launchHelper()
{
    const std::string path = helperPath();
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The helper must not carry this library into itself.
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.emplace_back(*e);
    std::vector<char *> envp;
    for (std::string &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        return false;
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename F> F original(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using PostFn = int (*)(void *client, const char *notification);
using RemoveFn = int (*)(void *client, const char *path);
using RenameFn = int (*)(void *client, const char *from, const char *to);
using InfoFn = int (*)(void *client, const char *path, char ***info);
using FreeFn = int (*)(char **dictionary);

// libimobiledevice's "no such library function" answers: NP_E_UNKNOWN_ERROR, AFC_E_UNKNOWN_ERROR.
constexpr int kNotificationUnknownError = -256;
constexpr int kAfcUnknownError = 1;

// Asked on the connection of the call being decided.
bool restoreLockExists(void *client)
{
    static InfoFn info = original<InfoFn>("afc_get_file_info");
    static FreeFn release = original<FreeFn>("afc_dictionary_free");
    char **dictionary = nullptr;
    if (!info || info(client, belvine::kRestoreLock, &dictionary) != 0)
        return false;
    if (dictionary && release)
        release(dictionary);
    return true;
}

belvine::Environment &shimEnvironment()
{
    static belvine::Environment env = [] {
        belvine::Environment e;
        e.post = post;
        e.launchHelper = launchHelper;
        e.flagFileExists = [] {
            struct stat st {};
            return !flagPath().empty() && ::lstat(flagPath().c_str(), &st) == 0;
        };
        e.removeFlagFile = [] {
            if (!flagPath().empty())
                ::unlink(flagPath().c_str());
        };
        e.observe = observe;
        e.now = now;
        e.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        return e;
    }();
    return env;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t iTunesPluginMainMachO(uint32_t message, void *, void *)
{
    return belvine::entryPoint(gState, shimEnvironment(), message, nullptr);
}

__attribute__((visibility("default"))) int np_post_notification(void *client, const char *notification)
{
    static PostFn next = original<PostFn>("np_post_notification");
    return belvine::postNotification(gState, shimEnvironment(), notification, [&] {
        return next ? next(client, notification) : kNotificationUnknownError;
    });
}

__attribute__((visibility("default"))) int afc_remove_path(void *client, const char *path)
{
    static RemoveFn next = original<RemoveFn>("afc_remove_path");
    return belvine::removePath(
        gState, shimEnvironment(), path, [&] { return restoreLockExists(client); },
        [&] { return next ? next(client, path) : kAfcUnknownError; });
}

// The recursive removal takes a whole folder: the same decisions as a single one.
__attribute__((visibility("default"))) int afc_remove_path_and_contents(void *client, const char *path)
{
    static RemoveFn next = original<RemoveFn>("afc_remove_path_and_contents");
    return belvine::removePath(
        gState, shimEnvironment(), path, [&] { return restoreLockExists(client); },
        [&] { return next ? next(client, path) : kAfcUnknownError; });
}

__attribute__((visibility("default"))) int afc_rename_path(void *client, const char *from, const char *to)
{
    static RenameFn next = original<RenameFn>("afc_rename_path");
    return belvine::renamePath(
        gState, shimEnvironment(), from, to, [&] { return restoreLockExists(client); },
        [&] { return next ? next(client, from, to) : kAfcUnknownError; });
}

} // extern "C"

// The host loads the shim as it starts: the player's 'init'.
__attribute__((constructor)) static void belvineLoad()
{
    iTunesPluginMainMachO(belvine::kMessageInit, nullptr, nullptr);
}
