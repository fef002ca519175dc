#pragma once
// What the session recorder asks of the application object: whether it is quitting, and to open
// a recording as a displayed document. The application object implements it; tests install a
// stand-in. Main thread only.
#include <QString>

class QVSessionApplication {
public:
    virtual ~QVSessionApplication() = default;
    virtual bool isTerminating() const = 0;
    // Opens the file in a document window (an editor document for recordings); failures are the
    // application's to report.
    virtual void openDocument(const QString &path) = 0;

    // The process-wide application; null until it installs itself. Not owned.
    static QVSessionApplication *shared() { return slot(); }
    static void setShared(QVSessionApplication *application) { slot() = application; }

private:
    static QVSessionApplication *&slot()
    {
        static QVSessionApplication *application = nullptr;
        return application;
    }
};
