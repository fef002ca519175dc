#pragma once
// The processes a recorder's sources name by number, as they were when the sources were given.
// A process that has ended since (or whose number a newer process now has) cannot be recorded:
// the press says which application it was instead of capturing nothing, or another process.
// Main thread.
#include "Error.h"

#include <QList>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <optional>

class OVLChosenProcesses {
public:
    void note(const QVariantList &sources);
    // The error of the first chosen process that is no longer running; nothing when all run.
    std::optional<plat::Error> ended() const;

private:
    struct Process {
        qint64 pid = 0;
        uint64_t started = 0; // 0: already gone when noted
        QString name;
    };
    QList<Process> mProcesses;
};
