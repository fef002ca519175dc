#pragma once
// A named frame of a recording. Markers are equal when their frames are equal: the editor's
// marker list treats two markers at one frame as one marker. The selection is a view state:
// neither stored nor copied.
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>

class OVLAudioMarker {
public:
    using Ptr = std::shared_ptr<OVLAudioMarker>;

    OVLAudioMarker() = default;
    OVLAudioMarker(const QString &name, int64_t location) : mLocation(location), mName(name) {}
    explicit OVLAudioMarker(const QVariantMap &dictionary);

    static Ptr markerWithName(const QString &name, int64_t location)
    {
        return std::make_shared<OVLAudioMarker>(name, location);
    }
    static Ptr markerWithDictionary(const QVariantMap &dictionary)
    {
        return std::make_shared<OVLAudioMarker>(dictionary);
    }

    // {"Name", "Index" (the location as an unsigned 64-bit number)}. Reading keeps the defaults
    // (no name, frame 0) for missing keys and values of the wrong kind.
    QVariantMap asDictionary() const;

    QString name() const { return mName; }
    void setName(const QString &name) { mName = name; }
    int64_t location() const { return mLocation; }
    void setLocation(int64_t location) { mLocation = location; }
    bool selected() const { return mSelected; }
    void setSelected(bool selected) { mSelected = selected; }

    // -1, 0, 1 by location.
    int compare(const OVLAudioMarker &other) const
    {
        return mLocation < other.mLocation ? -1 : mLocation > other.mLocation ? 1 : 0;
    }
    bool isEqual(const OVLAudioMarker &other) const { return this == &other || mLocation == other.mLocation; }
    // Same name and location, not selected.
    Ptr copy() const { return markerWithName(mName, mLocation); }

private:
    int64_t mLocation = 0;
    QString mName;
    bool mSelected = false;
};
