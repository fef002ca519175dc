#pragma once
// The editor engine. For now only what new recordings need of it: the default tags.
#include <QVariantMap>

class OVLAudioEditor {
public:
    // A new dictionary each time: empty title, artist, album, copyright and comments, the genre
    // "Sound Clip", the encoder "Quavix Studio" and the current year (local time).
    static QVariantMap defaultTags();
};
