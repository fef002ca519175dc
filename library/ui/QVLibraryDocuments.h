#pragma once
// The application's editor documents and quit chain as the library's windows and panels use
// them: finding the open document of a track, opening a file in a new one, and the activity
// panel's part in quitting. The shell implements it over its document
// controller and installs it; without one nothing is open and nothing can be opened. Main thread
// only.
#include "Error.h"
#include "OVLFileRef.h"

#include <QString>

class QVAudioFileEditor;
class QVTerminationParticipant;

class QVLibraryDocuments {
public:
    virtual ~QVLibraryDocuments() = default;

    // The open document editing that file (the same file-system object), or null.
    virtual QVAudioFileEditor *documentForFile(const OVLFileRef::Ptr &file) = 0;
    // A new document over the file, its window shown when display; null with *error set when the
    // file cannot be opened.
    virtual QVAudioFileEditor *openDocumentWithContentsOfFile(const QString &path, bool display,
                                                              plat::Error *error) = 0;

    // The activity panel is asked before the application quits (null: no longer).
    virtual void setActivityPanel(QVTerminationParticipant *panel) { (void)panel; }
    // The answer to a quit that the panel put off (Later): true quits now.
    virtual void replyToApplicationShouldTerminate(bool quit) { (void)quit; }

    // The one of the process; null until the program installs it. Not owned.
    static QVLibraryDocuments *shared() { return sharedSlot(); }
    static void setShared(QVLibraryDocuments *documents) { sharedSlot() = documents; }

private:
    static QVLibraryDocuments *&sharedSlot()
    {
        static QVLibraryDocuments *slot = nullptr;
        return slot;
    }
};
