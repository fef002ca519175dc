// Save Original: a track's own file written where the user chooses, whole or not at all.
#include "QVLibrary.h"

#include "OVLLibraryFamily.h"

#include "FileManagerAdditions.h"
#include "RegularFile.h"
#include "LocalizedString.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace {

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

} // namespace

void QVLibrary::loadSaveOriginalMenu()
{
    mSaveOriginalAction = new QAction(localized("Save Original..."), this);
    mSaveOriginalAction->setObjectName(QStringLiteral("saveOriginal"));
    connect(mSaveOriginalAction, &QAction::triggered, this, &QVLibrary::saveOriginal);
    // Beside Save to Folder, the other command that writes tracks out to a place the user picks.
    const QList<QAction *> items = mLibraryMenu->actions();
    QAction *saveToFolderAction = mExports->saveToFolderAction();
    const qsizetype saveToFolder = saveToFolderAction ? items.indexOf(saveToFolderAction) : -1;
    mLibraryMenu->insertAction(saveToFolder >= 0 ? items.value(saveToFolder + 1) : nullptr, mSaveOriginalAction);
}

void QVLibrary::saveOriginal()
{
    const QList<QVariantMap> tracks = selectedTracks();
    if (tracks.isEmpty() || mSaveOriginalPanel)
        return;
    OVLFileRef::Ptr file = tracks.first().value(QStringLiteral("Original")).value<OVLFileRef::Ptr>();
    if (!file)
        file = tracks.first().value(QStringLiteral("Cached")).value<OVLFileRef::Ptr>();
    if (!file)
        return;
    const QString extension = QFileInfo(file->path()).suffix();
    auto *panel = new QFileDialog(mMainWindow, localized("Save Original"));
    panel->setObjectName(QStringLiteral("QVSaveOriginalPanel"));
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    if (!extension.isEmpty()) {
        panel->setDefaultSuffix(extension);
        panel->setNameFilter(QStringLiteral("*.") + extension);
    }
    panel->selectFile(OVLLibraryFamily::baseName(*file) + (extension.isEmpty() ? QString() : QLatin1Char('.') + extension));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    connect(panel, &QFileDialog::finished, this, [this, panel, file](int result) {
        saveOriginalPanelDidEnd(result == QDialog::Accepted ? 1 : 0, panel->selectedFiles().value(0), file);
    });
    mSaveOriginalPanel = panel;
    panel->open();
}

bool QVLibrary::saveOriginalPanelDidEnd(int returnCode, const QString &path, const OVLFileRef::Ptr &file)
{
    if (returnCode != 1 || path.isEmpty() || !file)
        return false;
    // The copy is made under a private name in the chosen folder and renamed over what is there
    // only once whole: a failed copy leaves the old file as it was (the panel asked about
    // replacing it, not about losing it).
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    static std::atomic<int> serial{0};
    QString temporary;
    for (int i = 0; i < 100; ++i) {
        temporary = folder + QStringLiteral("/.qvsave-%1-%2").arg(::getpid()).arg(++serial);
        if (!QFileInfo::exists(temporary) && !QFileInfo(temporary).isSymLink())
            break;
    }
    if (!plat::copyItem(file->path(), temporary)) {
        qWarning("library: %s could not be copied to %s", qPrintable(file->path()), qPrintable(path));
        return false;
    }
    // The copy's data were synced as it was made; its new entry is synced after the rename.
    if (!plat::renameIntoPlace(-1, temporary, path)) {
        qWarning("library: %s could not be replaced", qPrintable(path));
        QFile::remove(temporary);
        return false;
    }
    return true;
}
