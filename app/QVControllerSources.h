#pragma once
// The recorder window's sources: prunes a session's sources to the devices and applications
// present now, brings back the sources the user last recorded from, and keeps the process
// notifier looking while a kept source names an application or a process. Owned by the window,
// which hands in the two sessions whose sources it keeps. Main thread only.
#include "QVSession.h"

#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

class QVControllerSources {
public:
    // The session the preferences edit and the window's recorder's; either may be null.
    struct Owner {
        std::function<QVSession::Ptr()> editedSession;
        std::function<QVSession::Ptr()> recorderSession;
    };

    explicit QVControllerSources(Owner owner) : mOwner(std::move(owner)) {}
    QVControllerSources(const QVControllerSources &) = delete;
    QVControllerSources &operator=(const QVControllerSources &) = delete;

    // Prunes the sources of that session (in place) and returns it; a session left with none
    // gets the one source every machine can record.
    static QVSession::Ptr validate(const QVSession::Ptr &session);
    // A copy of the session with those of the user's sources that are there now; null when the
    // devices cannot be read.
    static QVSession::Ptr withUserSources(const QVSession &session);
    // What a recording started from becomes the user's sources.
    static void rememberUserSources(const QVariantList &sources);
    // A defaults value that should be a list of dictionaries (the stored sources, the window's
    // custom presets): anything else reads as none.
    static QVariantList dictionariesOf(const QVariant &value);

    // The user's, the edited session's and the recorder's session's sources.
    QVariantList named() const;
    // Whether a process that came or went can change the sources or what the pop-ups list.
    bool concerns(const QVariantMap &process) const;
    void watchNamedProcesses();

private:
    Owner mOwner;
    std::shared_ptr<void> mProcessWatch;
};
