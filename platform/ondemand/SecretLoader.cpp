// libsecret (the keyring) and the GIO and block-device libraries it brings in, opened at the first
// look into the keyring.
#include "OnDemand.h"
#include "OnDemandSecret.h"

namespace {

// return type, name, parameters, arguments
#define QV_SECRET_FUNCTIONS(X) \
    X(SecretCollection *, secret_collection_for_alias_sync, (SecretService *service, const gchar *alias, SecretCollectionFlags flags, GCancellable *cancellable, GError **error), (service, alias, flags, cancellable, error)) \
    X(gboolean, secret_collection_get_locked, (SecretCollection *self), (self)) \
    X(gboolean, secret_item_get_locked, (SecretItem *self), (self)) \
    X(SecretValue *, secret_item_get_secret, (SecretItem *self), (self)) \
    X(gboolean, secret_password_clearv_sync, (const SecretSchema *schema, GHashTable *attributes, GCancellable *cancellable, GError **error), (schema, attributes, cancellable, error)) \
    X(gboolean, secret_password_storev_sync, (const SecretSchema *schema, GHashTable *attributes, const gchar *collection, const gchar *label, const gchar *password, GCancellable *cancellable, GError **error), (schema, attributes, collection, label, password, cancellable, error)) \
    X(void, secret_service_disconnect, (void), ()) \
    X(SecretService *, secret_service_get_sync, (SecretServiceFlags flags, GCancellable *cancellable, GError **error), (flags, cancellable, error)) \
    X(GList *, secret_service_search_sync, (SecretService *service, const SecretSchema *schema, GHashTable *attributes, SecretSearchFlags flags, GCancellable *cancellable, GError **error), (service, schema, attributes, flags, cancellable, error)) \
    X(const gchar *, secret_value_get_text, (SecretValue *value), (value)) \
    X(void, secret_value_unref, (gpointer value), (value))

// Written out by hand because QV_ONDEMAND_LIBRARY makes a table of functions only, and this one
// also holds the pointer to a schema. Both kinds of entry are filled together, so no caller sees
// the one without the other.
struct Functions {
    QV_SECRET_FUNCTIONS(QV_ONDEMAND_MEMBER)
    const SecretSchema *compatNetwork;
};

// Opens the library and fills the table on the first call, whether that comes from a forwarder or
// from secretCompatNetworkSchema(). Later calls only return the same table.
const Functions &functions()
{
    // The initialisation of a local static runs once, and other threads that arrive meanwhile wait
    // for it, so none can see a half-filled table. There is no failed state to retry, as a failed
    // opening or lookup aborts.
    static const Functions f = [] {
        // The lookup macro uses the names soname, library and r as they stand here, so these three
        // locals cannot be renamed on their own.
        const char *const soname = QV_LIBSECRET_SONAME;
        void *const library = plat::ondemand::openLibrary(soname);
        Functions r;
        // Each row becomes one assignment to r. The schema after them is data: the symbol is
        // itself a pointer variable in libsecret, so the lookup yields the address of that
        // variable, and one dereference gives the schema. Without it the table would hold the
        // variable's address in place of the schema's.
        QV_SECRET_FUNCTIONS(QV_ONDEMAND_LOOK_UP)
        r.compatNetwork = *plat::ondemand::lookUp<const SecretSchema **>(library, soname, "SECRET_SCHEMA_COMPAT_NETWORK");
        return r;
    }();
    return f;
}

} // namespace

// The forwarders stand outside the unnamed namespace because they define the functions that
// libsecret's header declares, which need external linkage for the other sources to link to them.
// They can still call functions(), as the unnamed namespace is visible in the rest of this source.
QV_SECRET_FUNCTIONS(QV_ONDEMAND_FORWARD)

namespace plat::ondemand {

// Opens libsecret if nothing has yet, so it may come before any other keyring call. The schema
// belongs to the library: callers must not free it, and it stays valid for the rest of the run
// because the library is not closed.
const SecretSchema *secretCompatNetworkSchema()
{
    return functions().compatNetwork;
}

} // namespace plat::ondemand
