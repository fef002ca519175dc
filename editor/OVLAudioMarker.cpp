#include "OVLAudioMarker.h"

OVLAudioMarker::OVLAudioMarker(const QVariantMap &dictionary)
{
    const auto name = dictionary.find(QStringLiteral("Name"));
    if (name != dictionary.end())
        mName = name->toString();
    const auto index = dictionary.find(QStringLiteral("Index"));
    if (index != dictionary.end())
        mLocation = int64_t(index->toULongLong());
}

QVariantMap OVLAudioMarker::asDictionary() const
{
    return {{QStringLiteral("Name"), mName}, {QStringLiteral("Index"), QVariant::fromValue<quint64>(uint64_t(mLocation))}};
}
