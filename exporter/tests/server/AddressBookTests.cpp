// Completion from Evolution Data Server's address books: the registry and the address-book
// factory run on a bus of the test's own, in its own folders, with contacts added as vCards.
// Skipped, saying so, where Evolution Data Server is not installed.
// GLib's headers come first: Qt's keyword macros would otherwise rename their members.
#include <libebook/libebook.h>

#include "OVLAddressBook.h"

#include "PrivateBus.h"
#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Both programs must be present and executable, or SetUp skips the test.
const char *const kRegistry = "/usr/libexec/evolution-source-registry";
const char *const kFactory = "/usr/libexec/evolution-addressbook-factory";

// The names of these services end in an interface version number, so they are matched by their
// beginning.
bool busHasNameStarting(const QString &prefix)
{
    for (const QString &name : QDBusConnection::sessionBus().interface()->registeredServiceNames().value()) {
        if (name.startsWith(prefix))
            return true;
    }
    return false;
}

class AddressBook : public ::testing::Test {
protected:
    // The order matters: the folders and settings go into the environment first, because the bus
    // and the two services inherit it when they start. The registry then has to be on the bus
    // before the factory, which gets its sources from it.
    void SetUp() override
    {
        if (!QFileInfo(QString::fromLatin1(kRegistry)).isExecutable() ||
            !QFileInfo(QString::fromLatin1(kFactory)).isExecutable())
            GTEST_SKIP() << "Evolution Data Server is not installed: no completion to test";
        const QString dir = plat::test::scratchDir();
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString folder = dir + QLatin1Char('/') + QString::fromLatin1(name);
            QDir().mkpath(folder);
            // A runtime folder has to be accessible to its owner alone.
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            qputenv(name, folder.toUtf8());
        }
        // No dconf on this bus: settings stay in memory.
        qputenv("GSETTINGS_BACKEND", "memory");
        mBus = plat::test::startPrivateBus(dir + QStringLiteral("/bus"));
        ASSERT_NE(mBus, 0);
        for (const char *program : {kRegistry, kFactory}) {
            auto *p = new QProcess;
            p->setProcessChannelMode(QProcess::ForwardedChannels);
            p->start(QString::fromLatin1(program), {});
            ASSERT_TRUE(p->waitForStarted());
            // Appended once it runs, so that TearDown stops and deletes it even if a later step of
            // SetUp fails.
            mServices.append(p);
            // Comparing the pointers is enough, as the loop goes over the very same two constants.
            if (program == kRegistry) {
                ASSERT_TRUE(plat::test::runUntil(
                    [] { return busHasNameStarting(QStringLiteral("org.gnome.evolution.dataserver.Sources")); }));
            }
        }
        ASSERT_TRUE(plat::test::runUntil(
            [] { return busHasNameStarting(QStringLiteral("org.gnome.evolution.dataserver.AddressBook")); }));
    }
    // Takes things down from the user to the provider: the shared address book lets go of its
    // clients while the services still answer, then the services end, and the bus goes last. This
    // also runs after a skip, when there are no services and mBus is still 0.
    void TearDown() override
    {
        OVLAddressBook::shared().reset();
        for (QProcess *p : mServices) {
            // Each service gets ten seconds to end by itself before it is killed. The second wait
            // makes sure that the process is gone before its QProcess is deleted.
            p->terminate();
            if (!p->waitForFinished(10000))
                p->kill();
            p->waitForFinished();
            delete p;
        }
        // kill() with 0 would signal the test's whole process group, so a bus that was never
        // started must be left out.
        if (mBus > 0)
            ::kill(mBus, SIGTERM);
    }
    // Adds the contact to the built-in address book through a client of its own, with blocking
    // calls. A failed ASSERT leaves only this function, not the test that called it.
    static void addContact(const char *vcard)
    {
        GError *error = nullptr;
        // One error variable serves all the calls, because GLib wants it null on entry and the
        // function returns as soon as the registry or the client is missing.
        ESourceRegistry *registry = e_source_registry_new_sync(nullptr, &error);
        ASSERT_TRUE(registry) << (error ? error->message : "");
        ESource *source = e_source_registry_ref_builtin_address_book(registry);
        // The -1 tells the library not to wait until the backend is fully connected.
        EClient *client = e_book_client_connect_sync(source, guint32(-1), nullptr, &error);
        ASSERT_TRUE(client) << (error ? error->message : "");
        EContact *contact = e_contact_new_from_vcard(vcard);
        gchar *uid = nullptr;
        EXPECT_TRUE(e_book_client_add_contact_sync(E_BOOK_CLIENT(client), contact, E_BOOK_OPERATION_FLAG_NONE, &uid,
                                                   nullptr, &error))
            << (error ? error->message : "");
        g_free(uid);
        g_object_unref(contact);
        g_object_unref(client);
        g_object_unref(source);
        g_object_unref(registry);
    }
    int mBus = 0;
    QList<QProcess *> mServices;
};

} // namespace

TEST_F(AddressBook, WordsFindPeopleByAddressFirstOrLastNameAndOfferAllTheirAddresses)
{
    addContact("BEGIN:VCARD\nVERSION:3.0\nFN:Ann Example\nN:Example;Ann;;;\nEMAIL:ann@example.org\n"
               "EMAIL:ann.work@example.net\nEND:VCARD");
    addContact("BEGIN:VCARD\nVERSION:3.0\nFN:Bob Builder\nN:Builder;Bob;;;\nEMAIL:robert@example.org\nEND:VCARD");
    // A contact without an address has nothing to offer and must not appear in any result.
    addContact("BEGIN:VCARD\nVERSION:3.0\nFN:Nobody\nN:;Nobody;;;\nEND:VCARD");
    OVLAddressBook &book = OVLAddressBook::shared();
    ASSERT_TRUE(book.isAvailable());
    // The expected addresses are written in sorted order; "ann.work" comes before "ann@" because a
    // dot sorts before the at sign. In "exam  bui" each word finds its own person, Example and
    // Builder, and the double space adds no empty word. Blank text finds nobody, not everybody.
    struct Case {
        const char *text;
        QStringList addresses;
    } cases[] = {
        {"an", {"ann.work@example.net", "ann@example.org"}}, // first name
        {"BUI", {"robert@example.org"}},                     // last name, any case
        {"rob", {"robert@example.org"}},                     // address
        {"exam  bui", {"ann.work@example.net", "ann@example.org", "robert@example.org"}},
        {"zzz", {}},
        {"   ", {}},
    };
    for (const Case &c : cases) {
        QStringList found = book.searchAddresses(QString::fromLatin1(c.text));
        // The order of the results is not part of what is tested.
        found.sort();
        EXPECT_EQ(found, c.addresses) << c.text;
    }
}
