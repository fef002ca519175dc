// libsecret's GLib headers come first: they use names that Qt's keywords would replace.
#include "OnDemandSecret.h"

#include "OVLKeychain.h"

#include <QByteArray>

namespace {

// The attributes every lookup, store and delete names; no security domain, path or
// authentication type, as with the stored items' own attributes.
struct Attributes {
    // The table stores bare pointers and copies nothing, so the byte arrays must live as long as
    // it does and stay unchanged. The port is matched as decimal text, 993 as "993", and 0 is
    // written as "0" rather than left out.
    Attributes(uint32_t protocol, const QString &host, uint16_t port, const QString &user)
        : server(host.toUtf8()), account(user.toUtf8()), scheme(OVLKeychain::protocolName(protocol).toUtf8()),
          portText(QByteArray::number(port))
    {
        table = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table, (gpointer) "server", (gpointer) server.constData());
        g_hash_table_insert(table, (gpointer) "user", (gpointer) account.constData());
        g_hash_table_insert(table, (gpointer) "protocol", (gpointer) scheme.constData());
        g_hash_table_insert(table, (gpointer) "port", (gpointer) portText.constData());
    }
    // The destructor body runs before the members are destroyed, so the table is released while
    // its strings still exist.
    ~Attributes() { g_hash_table_unref(table); }
    QByteArray server, account, scheme, portText;
    GHashTable *table;
};

// Forgets libsecret's shared connection after a failure, so that a keyring that starts or
// comes back later is found by the next call.
void forgetService(GError *error)
{
    // The error may be null; the disconnect happens either way. A caller's own reference to the
    // service stays valid and must still be released.
    if (error)
        g_error_free(error);
    secret_service_disconnect();
}

// Returns a reference that the caller must release, or null when no secret service answers. The
// open session is what lets secrets be transferred.
SecretService *service()
{
    GError *error = nullptr;
    SecretService *s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!s)
        forgetService(error);
    return s;
}

// Searches without unlocking: a locked keyring would show a prompt and hold the caller until
// someone answers it.
enum class Found { Unlocked, Locked, None, Failed };
// Without the flag for all matches, libsecret returns one item at most, so looking at the head of
// the list is enough. The password is written only for an unlocked item; in the other cases it
// keeps its old value.
Found search(SecretService *s, const SecretSchema *schema, GHashTable *table, QString *password)
{
    GError *error = nullptr;
    GList *items = secret_service_search_sync(s, schema, table, SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
    if (error) {
        forgetService(error);
        return Found::Failed;
    }
    Found result = Found::None;
    if (items) {
        auto *item = static_cast<SecretItem *>(items->data);
        if (secret_item_get_locked(item)) {
            result = Found::Locked;
        } else {
            result = Found::Unlocked;
            if (password) {
                SecretValue *value = secret_item_get_secret(item);
                // The text belongs to the value and is copied before the value is released. It is
                // null for a secret that isn't plain text; the password then becomes a null
                // string, yet the item still counts as found.
                const gchar *text = value ? secret_value_get_text(value) : nullptr;
                *password = text ? QString::fromUtf8(text) : QString();
                if (value)
                    secret_value_unref(value);
            }
        }
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

Found search(SecretService *s, const Attributes &attrs, QString *password)
{
    return search(s, plat::ondemand::secretCompatNetworkSchema(), attrs.table, password);
}

// Items of the generic kind: a service name and an account, nothing else.
const SecretSchema *genericSchema()
{
    // The schema is static because the returned pointer is used after this function ends. With no
    // flags set, libsecret matches the schema name as well as the attributes, so changing the name
    // would hide items stored earlier. The entry with a null name ends the attribute list.
    static const SecretSchema schema = {
        "com.vevozeder.exporter.GenericPassword",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

struct GenericAttributes {
    // Follows the same rule as Attributes: the table borrows the text of both members.
    GenericAttributes(const QString &serviceName, const QString &accountName)
        : service(serviceName.toUtf8()), account(accountName.toUtf8())
    {
        table = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table, (gpointer) "service", (gpointer) service.constData());
        g_hash_table_insert(table, (gpointer) "account", (gpointer) account.constData());
    }
    ~GenericAttributes() { g_hash_table_unref(table); }
    QByteArray service, account;
    GHashTable *table;
};

// The default collection when it is there and unlocked: storing in a locked one would prompt.
bool defaultCollectionUsable(SecretService *s)
{
    GError *error = nullptr;
    SecretCollection *collection = secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    // The collection can be null without an error, when nothing is assigned to the default alias;
    // that counts as not usable too.
    const bool usable = collection && !secret_collection_get_locked(collection);
    if (collection)
        g_object_unref(collection);
    if (error)
        forgetService(error);
    return usable;
}

} // namespace

namespace OVLKeychain {

// Reads the number as four characters, highest byte first, skipping zero bytes, then trims and
// lowers them: 0x66747020 is "ftp " and gives "ftp". Zero gives an empty name. The result is a
// stored attribute, so changing this conversion would make existing items unfindable.
QString protocolName(uint32_t protocol)
{
    QByteArray code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((protocol >> shift) & 0xff);
        if (c)
            code.append(c);
    }
    return QString::fromLatin1(code).trimmed().toLower();
}

Lookup findInternetPassword(uint32_t protocol, const QString &host, uint16_t port,
                            const QString &user, QString *password)
{
    SecretService *s = service();
    if (!s)
        return Lookup::Failed;
    const Attributes attrs(protocol, host, port, user);
    const Found found = search(s, attrs, password);
    g_object_unref(s);
    // A locked item is reported as Failed, not NotFound, so a caller can tell "no such password"
    // from "can't be read now".
    switch (found) {
    case Found::Unlocked: return Lookup::Found;
    case Found::None: return Lookup::NotFound;
    default: return Lookup::Failed;
    }
}

bool storeInternetPassword(uint32_t protocol, const QString &host, uint16_t port,
                           const QString &user, const QString &password)
{
    SecretService *s = service();
    if (!s)
        return false;
    GError *error = nullptr;
    SecretCollection *collection = secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    const bool usable = collection && !secret_collection_get_locked(collection);
    if (collection)
        g_object_unref(collection);
    // Here the error is released together with the shared connection; without an error, the
    // default collection is merely locked or missing and the connection is kept.
    if (!usable) {
        if (error)
            forgetService(error);
        g_object_unref(s);
        return false;
    }
    const Attributes attrs(protocol, host, port, user);
    // The label is only what keyring programs display, such as "me@mail" for user "me" on host
    // "mail". It takes no part in later searches.
    const QByteArray label = (user + QLatin1Char('@') + host).toUtf8();
    const QByteArray secret = password.toUtf8();
    // An item in the collection with the same attributes is updated, so storing again changes the
    // password instead of adding a second item.
    const gboolean ok = secret_password_storev_sync(plat::ondemand::secretCompatNetworkSchema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                    label.constData(), secret.constData(), nullptr, &error);
    g_object_unref(s);
    if (error) {
        forgetService(error);
        return false;
    }
    return ok;
}

bool deleteInternetPassword(uint32_t protocol, const QString &host, uint16_t port,
                            const QString &user)
{
    SecretService *s = service();
    if (!s)
        return false;
    const Attributes attrs(protocol, host, port, user);
    // Searching first keeps the delete away from a locked keyring. A missing item also ends here
    // with false, unlike in deleteGenericPassword. The null pointer means the password is not
    // wanted.
    if (search(s, attrs, nullptr) != Found::Unlocked) {
        g_object_unref(s);
        return false;
    }
    GError *error = nullptr;
    // Clearing removes the unlocked items that match and returns false, with no error set, when it
    // removed none.
    const gboolean removed = secret_password_clearv_sync(plat::ondemand::secretCompatNetworkSchema(), attrs.table, nullptr, &error);
    g_object_unref(s);
    if (error) {
        forgetService(error);
        return false;
    }
    return removed;
}

} // namespace OVLKeychain

namespace OVLKeychain {

// Takes the same steps as findInternetPassword with the two-attribute schema, including Failed for
// a locked item.
Lookup findGenericPassword(const QString &serviceName, const QString &account, QString *password)
{
    SecretService *s = service();
    if (!s)
        return Lookup::Failed;
    const GenericAttributes attrs(serviceName, account);
    const Found found = search(s, genericSchema(), attrs.table, password);
    g_object_unref(s);
    switch (found) {
    case Found::Unlocked: return Lookup::Found;
    case Found::None: return Lookup::NotFound;
    default: return Lookup::Failed;
    }
}

bool storeGenericPassword(const QString &serviceName, const QString &account, const QString &password)
{
    SecretService *s = service();
    if (!s)
        return false;
    // Checked before storing because a locked default collection would bring up a prompt and block
    // this call.
    if (!defaultCollectionUsable(s)) {
        g_object_unref(s);
        return false;
    }
    const GenericAttributes attrs(serviceName, account);
    const QByteArray secret = password.toUtf8();
    GError *error = nullptr;
    // The service name also serves as the label. The account and service together identify the
    // item, so a second store for the same pair replaces its password.
    const gboolean ok = secret_password_storev_sync(genericSchema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                    attrs.service.constData(), secret.constData(), nullptr, &error);
    g_object_unref(s);
    if (error) {
        forgetService(error);
        return false;
    }
    return ok;
}

bool deleteGenericPassword(const QString &serviceName, const QString &account)
{
    SecretService *s = service();
    if (!s)
        return false;
    const GenericAttributes attrs(serviceName, account);
    const Found found = search(s, genericSchema(), attrs.table, nullptr);
    // Nothing to delete counts as success, so deleting twice returns true both times. A locked
    // item or a failed search returns false, because the password may still be there.
    if (found == Found::None) {
        g_object_unref(s);
        return true;
    }
    if (found != Found::Unlocked) {
        g_object_unref(s);
        return false;
    }
    GError *error = nullptr;
    const gboolean removed = secret_password_clearv_sync(genericSchema(), attrs.table, nullptr, &error);
    // The service is released before the error is handled, so both outcomes below leave nothing
    // held.
    g_object_unref(s);
    if (error) {
        forgetService(error);
        return false;
    }
    return removed;
}

} // namespace OVLKeychain
