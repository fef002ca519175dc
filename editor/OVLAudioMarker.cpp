/*
 * Turns a marker into the map that is stored and back; the location travels as an unsigned 64-bit
 * number.
 */
#include "OVLAudioMarker.h"

#include "DictionaryValues.h"

OVLAudioMarker::OVLAudioMarker(const QVariantMap &dictionary)
{
    // The type is checked first because toString would also convert numbers and other kinds into a
    // name.
    const auto name = dictionary.find(QStringLiteral("Name"));
    if (name != dictionary.end() && name->typeId() == QMetaType::QString)
        mName = name->toString();
    if (const auto index = editordict::bits64(dictionary.value(QStringLiteral("Index"))))
        mLocation = *index;
}

QVariantMap OVLAudioMarker::asDictionary() const
{
    // A nameless marker stores an empty name: readers expect the key.
    return {{QStringLiteral("Name"), mName.isNull() ? QString("") : mName},
            {QStringLiteral("Index"), QVariant::fromValue<quint64>(uint64_t(mLocation))}};
}
