#pragma once
// Keeps the scheduler agent registered and running exactly while some session has a future start:
// its autostart entry, its launch, and quitting it (on the bus, then by signal). Owned by the
// sessions controller, which forwards here; it reads the controller's list of sessions. Main
// thread only.
#include "QVSession.h"

#include <QList>
#include <QString>

#include <vector>

class QVSessionsSchedulerAgent {
public:
    explicit QVSessionsSchedulerAgent(const std::vector<QVSession::Ptr> &sessions) : mSessions(sessions) {}
    QVSessionsSchedulerAgent(const QVSessionsSchedulerAgent &) = delete;
    QVSessionsSchedulerAgent &operator=(const QVSessionsSchedulerAgent &) = delete;

    void handleBackgroundScheduling();
    void addToLoginItems();
    void removeFromLoginItems();
    bool launch();
    // The number of agent processes; *pid gets the last of them.
    int isRunning(int *pid = nullptr) const;
    void quit();
    // "quavix-scheduler" beside the application's executable unless set (tests).
    QString agentPath() const;
    void setAgentPath(const QString &path) { mAgentPath = path; }

private:
    QList<int> processes() const;

    const std::vector<QVSession::Ptr> &mSessions;
    QString mAgentPath;
};
