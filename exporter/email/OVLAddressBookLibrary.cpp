// Evolution Data Server's client libraries are opened when an address book is first searched, not
// when the program starts: they and what they bring in (the mail store, an HTTP library, NSS,
// SQLite) are some fifty shared objects, more than the whole program needs before its first
// window, for a completion most users never ask for. The functions the address book calls forward
// to the real ones, looked up together once the library is open.
// GLib's headers come first: Qt's keyword macros would otherwise rename their members.
#include <libebook/libebook.h>

#include "OVLAddressBookLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace {

// return type, name, parameters, arguments
#define QV_EBOOK_FUNCTIONS(X)                                                                                      \
    X(EClient *, e_book_client_connect_sync,                                                                       \
      (ESource * source, guint32 wait_for_connected_seconds, GCancellable * cancellable, GError * *error),          \
      (source, wait_for_connected_seconds, cancellable, error))                                                     \
    X(gboolean, e_book_client_get_contacts_sync,                                                                   \
      (EBookClient * client, const gchar *sexp, GSList **out_contacts, GCancellable *cancellable, GError **error), \
      (client, sexp, out_contacts, cancellable, error))                                                             \
    X(GType, e_book_client_get_type, (), ())                                                                       \
    X(EBookQuery *, e_book_query_field_test, (EContactField field, EBookQueryTest test, const gchar *value),      \
      (field, test, value))                                                                                         \
    X(EBookQuery *, e_book_query_or, (gint nqs, EBookQuery * *qs, gboolean unref), (nqs, qs, unref))               \
    X(gchar *, e_book_query_to_string, (EBookQuery * q), (q))                                                      \
    X(void, e_book_query_unref, (EBookQuery * q), (q))                                                             \
    X(ESource *, e_client_get_source, (EClient * client), (client))                                                \
    X(GType, e_client_get_type, (), ())                                                                            \
    X(gpointer, e_contact_get, (EContact * contact, EContactField field_id), (contact, field_id))                  \
    X(gconstpointer, e_contact_get_const, (EContact * contact, EContactField field_id), (contact, field_id))       \
    X(GType, e_contact_get_type, (), ())                                                                           \
    X(GType, e_source_get_type, (), ())                                                                            \
    X(const gchar *, e_source_get_uid, (ESource * source), (source))                                               \
    X(GList *, e_source_registry_list_enabled, (ESourceRegistry * registry, const gchar *extension_name),         \
      (registry, extension_name))                                                                                   \
    X(ESourceRegistry *, e_source_registry_new_sync, (GCancellable * cancellable, GError * *error),                \
      (cancellable, error))

struct Functions {
    bool loaded = false;
#define QV_MEMBER(ret, name, params, args) decltype(&::name) name = nullptr;
    QV_EBOOK_FUNCTIONS(QV_MEMBER)
#undef QV_MEMBER
};

Functions lookUpAll()
{
    Functions f;
    // The library's own dependencies (libedataserver, libebook-contacts) answer through its handle.
    void *library = dlopen(QV_LIBEBOOK_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "quavix: address books cannot be searched: %s\n", dlerror());
        return f;
    }
    bool all = true;
#define QV_LOOK_UP(ret, name, params, args)                                                                        \
    f.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));                                            \
    all = all && f.name;
    QV_EBOOK_FUNCTIONS(QV_LOOK_UP)
#undef QV_LOOK_UP
    f.loaded = all;
    if (!all)
        std::fprintf(stderr, "quavix: address books cannot be searched: %s lacks functions\n", QV_LIBEBOOK_SONAME);
    return f;
}

const Functions &functions()
{
    static const Functions f = lookUpAll();
    return f;
}

const Functions &loaded()
{
    const Functions &f = functions();
    // Callers ask OVLAddressBookLibraryAvailable() first; reaching here without the library is a fault.
    if (!f.loaded)
        std::abort();
    return f;
}

} // namespace

bool OVLAddressBookLibraryAvailable()
{
    return functions().loaded;
}

#define QV_FORWARD(ret, name, params, args)                                                                        \
    extern "C" ret name params { return loaded().name args; }
QV_EBOOK_FUNCTIONS(QV_FORWARD)
#undef QV_FORWARD
