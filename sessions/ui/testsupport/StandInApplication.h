#pragma once
// The application object as the session recorder sees it, for tests: it notes the documents it
// is asked to open and is quitting when the test says so. Main thread only.
#include "QVSessionApplication.h"

#include <QStringList>

class StandInApplication : public QVSessionApplication {
public:
    bool isTerminating() const override { return terminating; }
    void openDocument(const QString &path) override { opened << path; }

    bool terminating = false;
    QStringList opened;
};
