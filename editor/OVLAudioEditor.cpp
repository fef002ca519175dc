#include "OVLAudioEditor.h"

#include <QDate>

QVariantMap OVLAudioEditor::defaultTags()
{
    return {
        {QStringLiteral("title"), QString()},
        {QStringLiteral("artist"), QString()},
        {QStringLiteral("album"), QString()},
        {QStringLiteral("genre"), QStringLiteral("Sound Clip")},
        {QStringLiteral("copyright"), QString()},
        {QStringLiteral("comments"), QString()},
        {QStringLiteral("encoder"), QStringLiteral("Quavix Studio")},
        {QStringLiteral("year"), QDate::currentDate().year()},
    };
}
