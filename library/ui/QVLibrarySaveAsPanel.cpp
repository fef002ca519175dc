/*
 * Builds the save dialog, keeps its name and location, and decides whether it may end with OK.
 * Edits in the name field pass through setName(), which also sets whether Save is enabled; the
 * location comes from the group map stored as the data of the chosen pop-up entry. okay() asks
 * checkForCollision() before end() reports the result, while cancel() goes to end() directly.
 * Nothing is written to disk here: the caller reads name and path once the dialog has ended. The
 * sheet class at the bottom makes such a dialog on first showing and passes calls on to it.
 */
#include "QVLibrarySaveAsPanel.h"

#include "QVImages.h"
#include "QVLibraryDocuments.h"

#include "LocalizedString.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>

#include <algorithm>

namespace {

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

// A missing image gives an empty icon, so the entry still appears, with its text alone. The ratio
// is kept: a 64x32 image becomes 16x8.
QIcon smallIcon(const QString &name)
{
    const QImage image = QVImages::imageNamed(name);
    if (image.isNull())
        return {};
    return QIcon(QPixmap::fromImage(image.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// The folder's name without its extension ("Quavix Studio Library.qvpl" -> "Quavix Studio Library").
QString folderDisplayName(const OVLFileRef::Ptr &folder)
{
    if (!folder)
        return localized("Quavix Studio Library");
    const QString name = folder->name();
    // A dot in first place does not count as the start of an extension, so ".takes" stays whole
    // and never becomes an empty title.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

// A null on either side is no match, even null against null, so a group without a folder is never
// preselected.
bool sameFile(const OVLFileRef::Ptr &a, const OVLFileRef::Ptr &b) { return a && b && a->isEqual(b.get()); }

} // namespace

QVLibrarySaveAsPanel::QVLibrarySaveAsPanel(QWidget *parent, OVLLibrary *library) : QDialog(parent), mLibrary(library)
{
    setObjectName(QStringLiteral("QVLibrarySaveAsPanel"));
    setWindowTitle(localized("Save Recording"));
    auto *form = new QFormLayout(this);
    // A sheet of one size: nothing in it grows, and a resizable window gets the window manager's
    // resize bar along its bottom edge.
    form->setSizeConstraint(QLayout::SetFixedSize);
    mNameField = new QLineEdit(this);
    mNameField->setObjectName(QStringLiteral("name"));
    mNameField->setMinimumWidth(260);
    mSaveLocationPopUp = new QComboBox(this);
    mSaveLocationPopUp->setObjectName(QStringLiteral("location"));
    form->addRow(localized("Save As:"), mNameField);
    form->addRow(localized("Where:"), mSaveLocationPopUp);
    auto *buttons = new QDialogButtonBox(this);
    mOkButton = buttons->addButton(localized("Save"), QDialogButtonBox::AcceptRole);
    mOkButton->setObjectName(QStringLiteral("save"));
    mOkButton->setDefault(true);
    QPushButton *cancelButton = buttons->addButton(localized("Cancel"), QDialogButtonBox::RejectRole);
    cancelButton->setObjectName(QStringLiteral("cancel"));
    form->addRow(buttons);
    connect(mNameField, &QLineEdit::textChanged, this, &QVLibrarySaveAsPanel::controlTextDidChange);
    connect(buttons, &QDialogButtonBox::accepted, this, &QVLibrarySaveAsPanel::okay);
    connect(buttons, &QDialogButtonBox::rejected, this, &QVLibrarySaveAsPanel::cancel);
    // Needs mOkButton, so it comes after the buttons are made. The name is still empty, which
    // leaves Save disabled from the start.
    updateOkButton();
}

QVLibrarySaveAsPanel::~QVLibrarySaveAsPanel() = default;

// Looked up at each call, so a shared library set later is found too. The result can be null, and
// the callers check for that.
OVLLibrary *QVLibrarySaveAsPanel::library() const { return mLibrary ? mLibrary : OVLLibrary::sharedLibrary(); }

bool QVLibrarySaveAsPanel::hasName() const { return !mSaveName.isEmpty(); }

bool QVLibrarySaveAsPanel::isUsableName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')))
        return false;
    // Turns down tab, newline, NUL and the like; spaces inside a name are fine.
    return std::none_of(name.begin(), name.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// The field and the stored name feed each other. setText() emits textChanged, which calls this
// method again; that inner call stores the name and emits the signals, and the outer one then
// finds the name unchanged and returns, so listeners hear of it once.
void QVLibrarySaveAsPanel::setName(const QString &name)
{
    const QString trimmed = name.trimmed();
    // Compared after trimming, so that typing "My " on the way to "My Song" does not rewrite the
    // field and swallow the space.
    if (mNameField->text().trimmed() != trimmed)
        mNameField->setText(trimmed);
    if (trimmed == mSaveName)
        return;
    // Taken before the name changes. Going from "" to "a" emits both signals, from "a" to "ab"
    // only nameChanged.
    const bool had = hasName();
    mSaveName = trimmed;
    updateOkButton();
    emit nameChanged(mSaveName);
    if (had != hasName())
        emit hasNameChanged(hasName());
}

// The field's edits reach the name at once, so that an emptied field disables OK before the
// user leaves it.
void QVLibrarySaveAsPanel::controlTextDidChange(const QString &text) { setName(text); }

void QVLibrarySaveAsPanel::updateOkButton() { mOkButton->setEnabled(hasName() && isUsableName(mSaveName)); }

void QVLibrarySaveAsPanel::setLocation(const OVLFileRef::Ptr &location) { mSaveLocation = location; }

std::optional<QVariantMap> QVLibrarySaveAsPanel::locationGroup() const
{
    // The "Library" entry is added without data, so its data is invalid; the same holds while the
    // pop-up is still empty.
    const QVariant group = mSaveLocationPopUp->currentData();
    if (!group.isValid())
        return std::nullopt;
    return group.toMap();
}

OVLFileRef::Ptr QVLibrarySaveAsPanel::location() const
{
    // A group entry that carries no folder falls through to the library's own folder.
    if (const std::optional<QVariantMap> group = locationGroup())
        if (auto folder = group->value(QStringLiteral("FileRef")).value<OVLFileRef::Ptr>())
            return folder;
    OVLLibrary *lib = library();
    return lib ? lib->fileRef() : nullptr;
}

QString QVLibrarySaveAsPanel::path() const
{
    const OVLFileRef::Ptr folder = location();
    const QString folderPath = folder ? folder->path() : QString();
    if (folderPath.isEmpty())
        return {};
    QString file = mSaveName;
    // Only the last suffix counts: with "aiff" required, "Take 1.aiff" stays as it is and "Mix
    // 1.2" becomes "Mix 1.2.aiff".
    if (!mRequiredFileType.isEmpty() && QFileInfo(file).suffix() != mRequiredFileType)
        file += QLatin1Char('.') + mRequiredFileType;
    return folderPath + QLatin1Char('/') + file;
}

void QVLibrarySaveAsPanel::updateSaveLocationPopUp()
{
    // The entry to keep: the location handed in, else the one chosen last time.
    const OVLFileRef::Ptr wanted = mSaveLocation ? mSaveLocation : location();
    // Clearing must wait until the wanted location is known, since location() reads the current
    // entry of this pop-up.
    mSaveLocationPopUp->clear();
    OVLLibrary *lib = library();
    // The first item added to an empty combo box becomes current, so "Library" stays chosen unless
    // a group below matches.
    mSaveLocationPopUp->addItem(smallIcon(lib ? lib->libraryIconName() : QStringLiteral("library")),
                                localized("Library"));
    if (!lib)
        return;
    const QVariantMap groups = lib->subGroupsInGroup(std::nullopt);
    QList<QVariantMap> sorted;
    for (const QVariant &g : groups)
        sorted << g.toMap();
    // Plain comparison of the names, as the outline's own order is not asked for here.
    std::sort(sorted.begin(), sorted.end(), [](const QVariantMap &a, const QVariantMap &b) {
        // The comparison goes by character code, so capitals come before small letters: "Zebra"
        // sorts ahead of "alpha".
        return a.value(QStringLiteral("name")).toString() < b.value(QStringLiteral("name")).toString();
    });
    // Goes in at index 1, right below "Library", and only when groups follow, so that no line
    // hangs at the end of the list.
    if (!sorted.isEmpty())
        mSaveLocationPopUp->insertSeparator(1);
    const QIcon groupIcon = smallIcon(lib->groupIconName());
    for (const QVariantMap &group : sorted) {
        QString title = group.value(QStringLiteral("name")).toString();
        if (title.isEmpty())
            if (auto folder = group.value(QStringLiteral("FileRef")).value<OVLFileRef::Ptr>())
                title = folder->name();
        // The whole group map travels as the entry's data; locationGroup() and location() read it
        // back from there.
        mSaveLocationPopUp->addItem(groupIcon, title, group);
        // The entry just added is the last one, hence count() - 1. If no group is the wanted
        // folder, the choice stays on "Library".
        if (sameFile(group.value(QStringLiteral("FileRef")).value<OVLFileRef::Ptr>(), wanted))
            mSaveLocationPopUp->setCurrentIndex(mSaveLocationPopUp->count() - 1);
    }
}

// Looks for the track in the location's "Files" map, whose keys are compared with the file name of
// path() less its extension, ignoring case: "take 1" collides with "Take 1". Without a library or
// a path both answers are false.
void QVLibrarySaveAsPanel::checkForCollision(bool *collision, bool *isOpen) const
{
    bool collides = false, open = false;
    OVLLibrary *lib = library();
    const QString filePath = path();
    if (lib && !filePath.isEmpty()) {
        const QString fileName = QFileInfo(filePath).fileName();
        const int dot = fileName.lastIndexOf(QLatin1Char('.'));
        const QString trackName = dot > 0 ? fileName.left(dot) : fileName;
        // The top level of the library is searched unless the location has an entry of its own
        // with a "Files" map.
        QVariantMap group = lib->head();
        if (const OVLFileRef::Ptr folder = location())
            if (const std::optional<QVariantMap> entry = lib->infoForFile(folder); entry && entry->contains(QStringLiteral("Files")))
                group = *entry;
        const QVariantMap files = group.value(QStringLiteral("Files")).toMap();
        const QString wanted = trackName.toLower();
        for (auto it = files.begin(); it != files.end(); ++it) {
            if (it.key().toLower() != wanted)
                continue;
            collides = true;
            const QVariantMap track = it.value().toMap();
            if (QVLibraryDocuments *documents = QVLibraryDocuments::shared()) {
                // A track counts as open when either of its two files has a document.
                for (const char *key : {"Original", "Cached"}) {
                    const auto file = track.value(QString::fromLatin1(key)).value<OVLFileRef::Ptr>();
                    if (file && documents->documentForFile(file))
                        open = true;
                }
            }
            break;
        }
    }
    // Either pointer may be null when the caller wants only the other answer.
    if (collision)
        *collision = collides;
    if (isOpen)
        *isOpen = open;
}

void QVLibrarySaveAsPanel::okay()
{
    // accept() leads here as well as the button, so the button's state is checked again before an
    // unusable name can get through.
    if (!mOkButton->isEnabled())
        return;
    bool collision = false, open = false;
    checkForCollision(&collision, &open);
    if (collision && open) {
        QMessageBox alert(QMessageBox::Warning, QString(),
                          localized("\"%1\" is currently open in an editor.").arg(mSaveName), QMessageBox::NoButton, this);
        alert.setObjectName(QStringLiteral("QVTrackOpenAlert"));
        alert.setInformativeText(localized("Open tracks can not be replaced."));
        alert.addButton(localized("OK"), QMessageBox::AcceptRole);
        alert.setWindowModality(Qt::ApplicationModal);
        alert.exec();
        // Returns without end(), so the panel stays up and the user can pick another name.
        return;
    }
    if (collision) {
        const OVLFileRef::Ptr folder = location();
        QMessageBox alert(QMessageBox::Warning, QString(),
                          localized("\"%1\" already exists. Do you want to replace it?").arg(mSaveName),
                          QMessageBox::NoButton, this);
        alert.setObjectName(QStringLiteral("QVTrackReplaceAlert"));
        alert.setInformativeText(
            localized("A track with the same name already exists in %1. Replacing it will overwrite its current contents")
                .arg(folderDisplayName(folder)));
        QPushButton *cancelButton = alert.addButton(localized("Cancel"), QMessageBox::RejectRole);
        cancelButton->setObjectName(QStringLiteral("cancel"));
        QPushButton *replace = alert.addButton(localized("Replace"), QMessageBox::DestructiveRole);
        replace->setObjectName(QStringLiteral("replace"));
        // Cancel is the default, so that pressing Return out of habit does not agree to the
        // overwrite.
        alert.setDefaultButton(cancelButton);
        alert.setWindowModality(Qt::ApplicationModal);
        alert.exec();
        // Whatever is not a click on Replace, Escape included, goes back to the panel with the
        // name kept.
        if (alert.clickedButton() != replace)
            return;
    }
    end(kOK);
}

void QVLibrarySaveAsPanel::cancel() { end(kCancel); }

// The one way out for both OK and Cancel. It uses done(), not accept() or reject(), because those
// are overridden to call okay() and cancel() and would come back here.
void QVLibrarySaveAsPanel::end(int code)
{
    // A field being edited hands its text over first.
    setName(mNameField->text());
    done(code);
    hide();
    // The callback is taken out of the member before it runs. It is therefore called once at most,
    // and one that shows the panel again can set a new callback without losing it.
    if (auto didEnd = std::exchange(mDidEnd, nullptr))
        didEnd(code);
}

void QVLibrarySaveAsPanel::beginSheetForWindow(QWidget *window, std::function<void(int)> didEnd)
{
    updateSaveLocationPopUp();
    setName(QString());
    mDidEnd = std::move(didEnd);
    // setParent() without flags would turn the dialog into a child widget inside the window;
    // passing the present flags keeps it a window of its own.
    if (window && parentWidget() != window)
        setParent(window, windowFlags() | Qt::Sheet);
    setWindowModality(Qt::WindowModal);
    open();
    raise();
    mNameField->setFocus();
}

int QVLibrarySaveAsPanel::runModal()
{
    updateSaveLocationPopUp();
    setName(QString());
    // Here the result is the return value of exec(), so a callback left from a sheet must not be
    // called as well.
    mDidEnd = nullptr;
    setWindowModality(Qt::ApplicationModal);
    mNameField->setFocus();
    return exec();
}

// ---- the interface's panel

QVLibrarySaveAsSheet::~QVLibrarySaveAsSheet()
{
    // The pointer is a QPointer: if the parent window has already destroyed the panel it reads
    // null and nothing is deleted twice.
    if (mPanel)
        mPanel->deleteLater();
}

void QVLibrarySaveAsSheet::beginSheetForWindow(QObject *window, std::function<void(int)> didEnd)
{
    auto *parent = qobject_cast<QWidget *>(window);
    // Made anew when the earlier panel went away with its window. A window that is no widget gives
    // a null parent, and the panel then stands alone.
    if (!mPanel)
        mPanel = new QVLibrarySaveAsPanel(parent);
    // The type may have been set before there was a panel, so it is handed over at each showing.
    mPanel->setRequiredFileType(mRequiredType);
    mPanel->beginSheetForWindow(parent, std::move(didEnd));
}

QString QVLibrarySaveAsSheet::name() const { return mPanel ? mPanel->name() : QString(); }

OVLFileRef::Ptr QVLibrarySaveAsSheet::location() const
{
    if (mPanel)
        return mPanel->location();
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    return library ? library->fileRef() : nullptr;
}

// Empty until a name is given; the panel's own path() would join the folder with an empty name.
QString QVLibrarySaveAsSheet::path() const { return mPanel && mPanel->hasName() ? mPanel->path() : QString(); }

void QVLibrarySaveAsSheet::setRequiredFileType(const QString &extension)
{
    mRequiredType = extension;
    if (mPanel)
        mPanel->setRequiredFileType(extension);
}
