#pragma once
// Answers whether the application may quit now. The main controller and the library's activity
// panel implement it; the document controller asks them in turn.

enum class QVTerminateReply { Cancel = 0, Now = 1, Later = 2 };

class QVTerminationParticipant {
public:
    virtual ~QVTerminationParticipant() = default;
    virtual QVTerminateReply applicationShouldTerminate() = 0;
    // The same decision when the application must end (the desktop session ends, a termination
    // signal): nobody is asked and nothing can cancel it; what still runs is stopped, and Later
    // while it finishes. A participant with nothing of its own to finish answers Now.
    virtual QVTerminateReply applicationMustTerminate() { return QVTerminateReply::Now; }
};
