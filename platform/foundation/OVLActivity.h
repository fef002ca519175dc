#pragma once
// An object that the activity panel shows: a long task that reports its progress and can be
// cancelled. Main thread.
//
// Status dictionary: "title" (text), "progress" (0...1), "remaining" (seconds), "indeterminate"
// (true while no progress can be told), "message" (text), "needsUserInput" (true while the task
// waits for an answer of the user).
#include <QVariantMap>

class OVLActivity {
public:
    virtual ~OVLActivity() = default;
    virtual QVariantMap activityStatus() = 0;
    virtual void cancelActivity() = 0;
};
