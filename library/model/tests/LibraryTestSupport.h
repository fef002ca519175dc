/*
 * Google Test fixture that gives a test its own package folder on disk and turns the results into
 * plain strings and sorted lists to compare. A test typically writes files with put(), opens the
 * package through load(), acts on the model, then checks the outcome through the listing helpers.
 * Everything hangs off root: the package sits beside a data folder that SetUp() makes the XDG data
 * home, which is where trashed() looks.
 */
#pragma once
// A package folder in a scratch folder, with the user's trash pointed into it, and readers of
// what ended up on disk.
#include "OVLLibraryModel.h"

#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

// Google Test picks this overload up for failure messages. An empty list and a list holding one
// empty string both print as "".
inline void PrintTo(const QStringList &list, std::ostream *os) { *os << '"' << qPrintable(list.join("\", \"")) << '"'; }

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mOldDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
        QDir().mkpath(pkg);
    }
    // A variable that was unset before is put back as an empty one, which the XDG rules treat
    // alike.
    void TearDown() override { qputenv("XDG_DATA_HOME", mOldDataHome); }

    std::shared_ptr<OVLLibraryModel> load() const
    {
        auto library = OVLLibraryModel::initWithPath(pkg);
        EXPECT_NE(library, nullptr);
        library->setAcceptedFileTypes(OVLLibraryModel::defaultAcceptedFileTypes());
        library->reload();
        return library;
    }

    // Creates the file (and the folders above it) under the package, or at an absolute path.
    QString put(const QString &rel, const QByteArray &bytes = "audio") const
    {
        const QString path = rel.startsWith('/') ? rel : pkg + "/" + rel;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << qPrintable(path);
        f.write(bytes);
        // The destructor of f flushes and closes the file on return, so the bytes are written
        // before the caller uses the path.
        return path;
    }
    static OVLFileRef::Ptr ref(const QString &path) { return OVLFileRef::fileRefWithPath(path); }
    QString read(const QString &rel) const
    {
        QFile f(rel.startsWith('/') ? rel : pkg + "/" + rel);
        // The marker keeps an absent file distinct from an empty one.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
    }

    // Every file below the folder, relative and sorted.
    static QStringList files(const QString &dir)
    {
        QStringList out;
        QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(dir).relativeFilePath(it.next());
        out.sort();
        return out;
    }
    QStringList packageFiles() const
    {
        QStringList out = files(pkg);
        // Only an exact relative path matches, so a PkgInfo inside a subfolder stays in the list.
        out.removeAll("PkgInfo");
        out.removeAll("version.plist");
        return out;
    }
    QStringList trashed() const
    {
        // Not recursive: a trashed folder counts as one name, and a trash folder that does not
        // exist gives an empty list.
        QStringList out = QDir(root + "/data/Trash/files").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        out.sort();
        return out;
    }

    // The tree as lines "group/path/track:OCMK" (members present) and "group/path/" for groups.
    static QStringList tree(const QVariantMap &group, const QString &prefix = QString())
    {
        QStringList out;
        const QVariantMap groups = group.value("Groups").toMap();
        for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
            out << prefix + it.key() + "/";
            out << tree(it.value().toMap(), prefix + it.key() + "/");
        }
        const QVariantMap tracks = group.value("Files").toMap();
        for (auto it = tracks.cbegin(); it != tracks.cend(); ++it) {
            const QVariantMap t = it.value().toMap();
            QString members;
            for (const auto &[key, letter] : {std::pair{"Original", 'O'}, {"Cached", 'C'}, {"Meta", 'M'}, {"Container", 'K'}})
                if (t.value(key).value<OVLFileRef::Ptr>())
                    members += QLatin1Char(letter);
            out << prefix + it.key() + ":" + members;
        }
        out.sort();
        return out;
    }

    // python3 -c script args...; its standard output.
    static QString python(const QString &script, const QStringList &args = {})
    {
        QProcess p;
        p.start("python3", QStringList{"-c", script} + args);
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // Symlinks are resolved here, and root must stay declared before pkg, whose initializer reads
    // it.
    QString root = QDir(plat::test::scratchDir()).canonicalPath();
    QString pkg = root + "/Library.qvpl";

private:
    QByteArray mOldDataHome;
};
