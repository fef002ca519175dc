/*
 * Keeps token and callback pairs and calls them in the order they were added, once for each key.
 * Recording flags are told only where they differ from the values last told.
 */
#include "OVLAudioRecorderKeyObservers.h"

int OVLAudioRecorderKeyObservers::add(Observer observer)
{
    const int token = mNextToken++;
    mObservers.emplace_back(token, std::move(observer));
    return token;
}

void OVLAudioRecorderKeyObservers::remove(int token)
{
    std::erase_if(mObservers, [token](const auto &o) { return o.first == token; });
}

void OVLAudioRecorderKeyObservers::tell(const QString &key) const
{
    tell(QStringList{key});
}

void OVLAudioRecorderKeyObservers::tellRecordingState(bool recording, bool recordPending)
{
    QStringList keys;
    // The new value is stored before anyone is told, so an observer that calls back in with the
    // same flags finds no difference and the telling ends there.
    if (mToldRecording != recording) {
        mToldRecording = recording;
        keys << QStringLiteral("recording");
    }
    if (mToldRecordPending != recordPending) {
        mToldRecordPending = recordPending;
        keys << QStringLiteral("recordPending");
    }
    if (keys.isEmpty())
        return;
    keys << QStringLiteral("recordingOrPending");
    tell(keys);
}

void OVLAudioRecorderKeyObservers::tell(const QStringList &keys) const
{
    const auto observers = mObservers;
    for (const QString &key : keys)
        for (const auto &o : observers)
            o.second(key);
}
