#pragma once
// The user's address books, for completing e-mail addresses: Evolution Data Server's books,
// searched while its registry runs on the session bus; no completion when it does not. Main
// thread.
#include <QString>
#include <QStringList>

class OVLAddressBook {
public:
    static OVLAddressBook &shared();
    ~OVLAddressBook();

    // Whether the address-book registry runs on the session bus (it is never started for us).
    bool isAvailable() const;
    // Every e-mail address of every person whose address, first name or last name begins with
    // one of the words of the text, ignoring case; each address once, in no particular order.
    // Empty when no book can be searched.
    QStringList searchAddresses(const QString &text);
    // The text split at whitespace, without empty words.
    static QStringList wordsOfText(const QString &text);
    // Forgets the connected books (they are connected again on the next search).
    void reset();

private:
    OVLAddressBook() = default;
    struct Books;
    Books *mBooks = nullptr;
};
