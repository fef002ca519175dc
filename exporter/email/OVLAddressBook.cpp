// GLib's headers come first: Qt's keyword macros would otherwise rename their members.
#include <libebook/libebook.h>

#include "OVLAddressBook.h"
#include "OVLAddressBookLibrary.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QRegularExpression>
#include <QSet>

#include <vector>

namespace {

// Books are searched as they are: waiting for a network book to come online would hold up the
// first keystroke (a local book never reports it and would always cost the whole wait); -1 is
// the library's "do not wait".
constexpr guint32 kConnectSeconds = guint32(-1);

// Lists the names already on the bus, which starts no service, and accepts any that begins with
// the registry's name, so one with a number at its end matches too. Without a session bus the
// answer is false.
bool registryRuns()
{
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        return false;
    const QStringList names = bus->registeredServiceNames().value();
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String("org.gnome.evolution.dataserver.Sources")))
            return true;
    }
    return false;
}

} // namespace

// Holds one reference to the registry and one to each client; the clients are released before the
// registry whose sources they were opened from.
struct OVLAddressBook::Books {
    ESourceRegistry *registry = nullptr;
    std::vector<EBookClient *> clients;
    ~Books()
    {
        for (EBookClient *c : clients)
            g_object_unref(c);
        if (registry)
            g_object_unref(registry);
    }
};

OVLAddressBook &OVLAddressBook::shared()
{
    static OVLAddressBook book;
    return book;
}

OVLAddressBook::~OVLAddressBook()
{
    delete mBooks;
}

// The pointer must be cleared after the delete: null tells the next search to connect again, and
// the destructor would otherwise free the books twice.
void OVLAddressBook::reset()
{
    delete mBooks;
    mBooks = nullptr;
}

bool OVLAddressBook::isAvailable() const
{
    return registryRuns();
}

QStringList OVLAddressBook::wordsOfText(const QString &text)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    return text.split(whitespace, Qt::SkipEmptyParts);
}

QStringList OVLAddressBook::searchAddresses(const QString &text)
{
    const QStringList words = wordsOfText(text);
    if (words.isEmpty())
        return {};
    if (!mBooks) {
        // The bus check comes first, so the library is not opened while no registry runs.
        // Returning with mBooks still null lets the next search try again.
        if (!registryRuns() || !OVLAddressBookLibraryAvailable())
            return {};
        GError *error = nullptr;
        auto *books = new Books;
        books->registry = e_source_registry_new_sync(nullptr, &error);
        if (!books->registry) {
            qWarning("Address books cannot be searched: %s", error ? error->message : "no registry");
            g_clear_error(&error);
            delete books;
            return {};
        }
        GList *sources = e_source_registry_list_enabled(books->registry, E_SOURCE_EXTENSION_ADDRESS_BOOK);
        for (GList *s = sources; s; s = s->next) {
            // A book that fails to connect is left out. Its error is cleared because GLib wants a
            // null GError before the next call.
            EClient *client = e_book_client_connect_sync(E_SOURCE(s->data), kConnectSeconds, nullptr, &error);
            if (client)
                books->clients.push_back(E_BOOK_CLIENT(client));
            else
                g_clear_error(&error);
        }
        g_list_free_full(sources, g_object_unref);
        mBooks = books;
    }

    // Three tests for each word, joined by OR below: "ann lee" makes six, and a person who meets
    // one of them is found.
    std::vector<EBookQuery *> tests;
    for (const QString &word : words) {
        const QByteArray w = word.toUtf8();
        for (EContactField field : {E_CONTACT_EMAIL, E_CONTACT_GIVEN_NAME, E_CONTACT_FAMILY_NAME})
            tests.push_back(e_book_query_field_test(field, E_BOOK_QUERY_BEGINS_WITH, w.constData()));
    }
    // TRUE hands over the references to the tests, so just the joined query is left to release.
    EBookQuery *query = e_book_query_or(int(tests.size()), tests.data(), TRUE);
    gchar *sexp = e_book_query_to_string(query);
    e_book_query_unref(query);

    QSet<QString> people;
    QStringList addresses;
    for (EBookClient *client : mBooks->clients) {
        GSList *contacts = nullptr;
        GError *error = nullptr;
        if (!e_book_client_get_contacts_sync(client, sexp, &contacts, nullptr, &error)) {
            g_clear_error(&error);
            continue;
        }
        for (GSList *c = contacts; c; c = c->next) {
            EContact *contact = E_CONTACT(c->data);
            auto *uid = static_cast<const char *>(e_contact_get_const(contact, E_CONTACT_UID));
            // A contact's id is unique only within its book, so the book's own id goes in front.
            const QString key = QString::fromUtf8(e_source_get_uid(e_client_get_source(E_CLIENT(client)))) +
                                QLatin1Char('/') + QString::fromUtf8(uid ? uid : "");
            // Contacts without an id would share one key per book, so they are not skipped as
            // repeats.
            if (uid && people.contains(key))
                continue;
            people.insert(key);
            // Unlike the borrowed id above, this list and its strings belong to the caller and are
            // freed below.
            auto *emails = static_cast<GList *>(e_contact_get(contact, E_CONTACT_EMAIL));
            for (GList *e = emails; e; e = e->next) {
                const QString address = QString::fromUtf8(static_cast<const char *>(e->data));
                // The comparison heeds case, so two spellings that differ in case both stay.
                if (!address.isEmpty() && !addresses.contains(address))
                    addresses.append(address);
            }
            g_list_free_full(emails, g_free);
        }
        g_slist_free_full(contacts, g_object_unref);
    }
    g_free(sexp);
    return addresses;
}
