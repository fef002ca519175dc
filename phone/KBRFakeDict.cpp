/*
 * Owns one KBDYDictionary table for the object's lifetime and turns its C-style calls into Qt
 * values and plat::Error results. Insertions go through setObject, which reads the table's fault
 * field after the call. Listing, text and count read the same table directly.
 */
#include "KBRFakeDict.h"

namespace {

KBDYDictionary *makeTable(int32_t capacity)
{
    KBDYDictionary *dict = KBDYDictionaryWithCapacity(capacity);
    // Set straight after creation, before any insertion can use the step.
    dict->markerStep = 4;
    return dict;
}

} // namespace

KBRFakeDict::KBRFakeDict() : mDict(makeTable(0)) {}

KBRFakeDict::KBRFakeDict(int32_t capacity) : mDict(makeTable(capacity)) {}

KBRFakeDict::~KBRFakeDict() { KBDYDictionaryRelease(mDict); }

bool KBRFakeDict::setObject(const QVariant &value, const QString &key, plat::Error *error)
{
    // Cleared first, so that a fault left by an earlier insertion is not reported for this one.
    mDict->fault = KBDYDictionary::Fault::None;
    int ok = KBDYDictionarySetObjectForKey(mDict, &value, &key);
    switch (mDict->fault) {
    case KBDYDictionary::Fault::HashError:
        plat::setError(error, plat::Error{QStringLiteral("HashError"), 0,
                                          {{plat::kLocalizedDescriptionKey, QStringLiteral("Two values now hash to the same slot")}}});
        return false;
    case KBDYDictionary::Fault::OutOfMemory:
        plat::setError(error, plat::Error{QStringLiteral("OutOfMemory"), 0,
                                          {{plat::kLocalizedDescriptionKey, QStringLiteral("Couldn't allocate memory for dictionary")}}});
        return false;
    case KBDYDictionary::Fault::None:
        break;
    }
    // With no fault recorded the table's own answer stands, so false can come back with *error
    // untouched.
    return ok != 0;
}

QStringList KBRFakeDict::keyEnumerator() const
{
    QStringList keys;
    KBDYDictionaryGetKeysAndValues(mDict, &keys, nullptr);
    return keys;
}

QString KBRFakeDict::description() const
{
    QString text;
    for (const QString &key : keyEnumerator())
        text += key + u'\n';
    return text;
}

int32_t KBRFakeDict::count() const { return KBDYDictionaryGetCount(mDict); }
