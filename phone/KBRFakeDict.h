#pragma once
// The class twin of the firmware-order dictionary (KBDYDictionary.h): the same table with a
// marker that steps by 4, and growth failures reported instead of ignored.
#include "Error.h"
#include "KBDYDictionary.h"

class KBRFakeDict {
public:
    // Capacity 3, no slots until the first insertion.
    KBRFakeDict();
    explicit KBRFakeDict(int32_t capacity);
    ~KBRFakeDict();
    KBRFakeDict(const KBRFakeDict &) = delete;
    KBRFakeDict &operator=(const KBRFakeDict &) = delete;

    // Stores copies. False, with *error in the domain "HashError" ("Two values now hash to the
    // same slot") or "OutOfMemory" ("Couldn't allocate memory for dictionary"), when growth failed.
    bool setObject(const QVariant &value, const QString &key, plat::Error *error = nullptr);
    // Live keys in slot order.
    QStringList keyEnumerator() const;
    // Each live key followed by "\n", in slot order.
    QString description() const;
    int32_t count() const;
    const KBDYDictionary &table() const { return *mDict; }

private:
    KBDYDictionary *mDict;
};
