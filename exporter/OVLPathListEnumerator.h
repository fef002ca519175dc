#pragma once
// Walks a list of local paths as the path export engine needs it: each listed item and, right
// after a listed folder, everything inside it, depth first. For each item it tells the path
// relative to the list, the type and whether it lies inside a listed folder. Links inside a
// folder are reported as links, never followed; a listed link to a folder is walked as a folder.
// One thread at a time.
#include <QString>
#include <QStringList>

#include <vector>

class OVLPathListEnumerator {
public:
    explicit OVLPathListEnumerator(const QStringList &paths);

    // The next path; null at the end.
    QString nextObject();
    // Skips the rest of the current listed folder: the next listed item, or null after the last.
    QString nextTopLevelObject();

    QString relativePath() const { return mRelativePath; }
    void setRelativePath(const QString &path) { mRelativePath = path; }
    // One of the kOVLFileType values of OVLFileRef.h.
    QString fileType() const { return mFileType; }
    bool inSubdirectory() const { return mInSubdirectory; }
    bool isDirectory() const;

private:
    struct Level {
        QString path;     // the folder on disk
        QString relative; // its path relative to the list
        QStringList names;
        int next = 0;
    };
    void pushFolder(const QString &path, const QString &relative);

    QStringList mPaths;
    std::vector<Level> mDirectoryEnumerator; // the walk inside the current listed folder
    int mIndex = -1;
    QString mRelativePath;
    bool mInSubdirectory = false;
    QString mFileType;
};

// The file type of a path: `follow` reads through a link.
QString OVLFileTypeAtPath(const QString &path, bool follow);
