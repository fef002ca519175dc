#pragma once
// Who observes the recorder's keys, and which values of the recording flags they last heard, so
// that a flag the feeder cleared is told when the main thread next looks. Main thread.
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

class OVLAudioRecorderKeyObservers {
public:
    using Observer = std::function<void(const QString &key)>;

    // The token removes the observer.
    int add(Observer observer);
    void remove(int token);
    // Observers may add or remove observers while they are told: those told are the ones there
    // when the telling began.
    void tell(const QString &key) const;
    // "recording" and "recordPending" when they differ from what was last told, then
    // "recordingOrPending" when either did.
    void tellRecordingState(bool recording, bool recordPending);

private:
    void tell(const QStringList &keys) const;

    std::vector<std::pair<int, Observer>> mObservers;
    int mNextToken = 1;
    bool mToldRecording = false;
    bool mToldRecordPending = false;
};
