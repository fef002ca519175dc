/*
 * Drives the uninstaller from loading its window to the end of a removal run. awakeFromNib() loads
 * the window, script paths and file list, then enables the boxes whose files are found; problems
 * only set flags, which finishedLoading() turns into sheets. Confirming the uninstall queues the
 * tags of the checked boxes, and runNextScript() takes them one at a time, handing each script to
 * a worker thread that posts its status back to the main thread. A box's tag, its script's
 * position and its checksum's position are one and the same index, so their orders must agree.
 */
#include "MainController.h"

#include "LocalizedString.h"
#include "PrivilegedRunner.h"
#include "ProcessTable.h"
#include "PropertyList.h"
#include "QVIdentity.h"
#include "ToolsMemory.h"
#include "ToolsSystem.h"
#include "UNUtils.h"
#include "ZKBackgroundImageView.h"

#include <QAbstractButton>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QUiLoader>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <sys/types.h>

namespace {

const QString kApplicationName = QStringLiteral("Quavix Studio");
const QString kApplicationBusName = QStringLiteral(QV_APP_BUS_NAME);
const QString kApplicationObject = QStringLiteral(QV_APP_OBJECT_PATH);
const QString kApplicationInterface = QStringLiteral(QV_APP_INTERFACE_PREFIX "Application");
const QString kApplicationExecutable = QStringLiteral("quavix-studio");
// The order is a contract: a script's position is also the tag of its check box and the index of
// its checksum. runNextScript() relies on it too, treating 0 and 2 as the scripts that remove the
// application.
const char *const kScriptNames[] = {"uninstall_app", "uninstall_kext", "uninstall_both"};
// The list is tiny; anything this large is not ours and is not read into memory.
constexpr qint64 kMaxResourceBytes = 4 * 1024 * 1024;

QString localized(const char *english)
{
    return plat::localizedString(QString::fromUtf8(english));
}

// Only "~" and a leading "~/" are expanded; "~name/x" comes back unchanged. mid(1) drops just the
// tilde, so with the home /home/u, "~/x" becomes "/home/u" + "/x".
QString expandTilde(const QString &path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

// The whole file, or nothing when it is missing, unreadable or too large.
std::optional<QByteArray> readResource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxResourceBytes)
        return std::nullopt;
    // Asks for one byte more than the limit, so a file that grew after the size check, or whose
    // size is not reported truthfully, shows up as too large instead of being cut off silently.
    QByteArray bytes = file.read(kMaxResourceBytes + 1);
    if (bytes.size() > kMaxResourceBytes)
        return std::nullopt;
    return bytes;
}

uint32_t checksumOf(const QByteArray &bytes)
{
    // The cast cannot lose anything: the bytes come from readResource(), which stops at 4 MiB, or
    // are empty.
    return MemoryChecksum(bytes.constData(), static_cast<uint32_t>(bytes.size()));
}

// Makes the page views as the uninstaller's own class.
class UninstallerUiLoader : public QUiLoader {
public:
    QWidget *createWidget(const QString &className, QWidget *parent, const QString &name) override
    {
        // Without this the pages would not be ZKBackgroundImageView objects, and the typed
        // findChild() lookups in awakeFromNib() would return null.
        if (className == QLatin1String("ZKBackgroundImageView")) {
            auto *view = new ZKBackgroundImageView(parent);
            // awakeFromNib() finds the pages by object name, so the name has to be carried over
            // here.
            view->setObjectName(name);
            return view;
        }
        return QUiLoader::createWidget(className, parent, name);
    }
};

} // namespace

QList<int> MainController::applicationProcesses() const
{
    QList<int> pids;
    for (const QVariant &v : plat::launchedApplications()) {
        const QVariantMap info = v.toMap();
        // One match out of three is enough, so a process that lacks a desktop-file ID is still
        // found by its name or by the file name of its program.
        if (info.value(plat::kAppBundleIdentifier).toString() == kApplicationBusName ||
            info.value(plat::kAppName).toString() == kApplicationName ||
            QFileInfo(info.value(plat::kAppPath).toString()).fileName() == kApplicationExecutable)
            pids.append(info.value(plat::kAppProcessIdentifier).toInt());
    }
    return pids;
}

// Keeps the folder and the expected checksums; no window, script or list is read until
// awakeFromNib().
MainController::MainController(const QString &resourcesPath, const UninstallerChecksums &checksums,
                               QObject *parent)
    : QObject(parent), mResourcesPath(resourcesPath), mChecksums(checksums.scripts),
      mFileListChecksum(checksums.fileList)
{
    PlatformOpen();
    plat::registerResourcePrefix(QStringLiteral("quavix-studio-uninstaller"), resourcesPath);
}

MainController::~MainController()
{
    // Must come first: the worker uses this object, and destroying a std::thread that is still
    // joinable terminates the program. A status already posted to this object is dropped with it.
    joinWorker();
    // The window may already have been destroyed elsewhere; the QPointer is then null and the
    // delete does nothing.
    delete mWindow.data();
}

// Gives an empty string for a missing file, which callers test before they load anything.
QString MainController::resource(const QString &name) const
{
    const QString path = mResourcesPath + QLatin1Char('/') + name;
    return QFileInfo::exists(path) ? path : QString();
}

// A missing file is checksummed as empty data, whereas one that exists but is unreadable or too
// large fails outright.
bool MainController::checksumFile(const QString &path, uint32_t expected) const
{
    QByteArray bytes;
    if (QFileInfo::exists(path)) {
        const auto read = readResource(path);
        if (!read)
            return false;
        bytes = *read;
    }
    return checksumOf(bytes) == expected;
}

bool MainController::validateScripts() const
{
    for (int i = 0; i < mScriptPaths.size(); ++i) {
        // The index test comes first, so a path without a matching checksum fails instead of
        // reading past the array.
        if (i >= int(mChecksums.size()) || !checksumFile(mScriptPaths[i], mChecksums[i]))
            return false;
    }
    return true;
}

// Accepts boxes only in tag order, which keeps a box's position in mCheckBoxes equal to its tag.
// With tag 0 accepted, the next box must have tag 1; a second 0 or a 2 marks the window file
// corrupt and is not added. A null box is skipped without setting the flag.
void MainController::addCheckBox(QAbstractButton *box)
{
    if (!box)
        return;
    bool ok = false;
    const int tag = box->property("tag").toInt(&ok);
    if (!ok || tag != mCheckBoxes.size()) {
        mCorruptNib = true;
        return;
    }
    mCheckBoxes.append(box);
    connect(box, &QAbstractButton::clicked, this, &MainController::updateUninstallButton);
    // toggled also covers changes made from code, which clicked does not report. A user's click
    // may run the slot twice, which is harmless since it recomputes the state from scratch.
    connect(box, &QAbstractButton::toggled, this, &MainController::updateUninstallButton);
}

void MainController::addCheckBoxes()
{
    // Names run from mCheckBox0 to mCheckBox9. The window may hold fewer, as a name that is not
    // found gives null and is skipped; a gap in the middle is caught by the tag check of the box
    // after it.
    for (int i = 0; i < 10; ++i)
        addCheckBox(mWindow->findChild<QAbstractButton *>(QStringLiteral("mCheckBox%1").arg(i)));
}

void MainController::uninstallerComplete()
{
    if (mProgressBar) {
        // Leaves the busy state set by runUninstaller() and fills the bar. This happens after a
        // failed or cancelled run as well.
        mProgressBar->setRange(0, 1);
        mProgressBar->setValue(1);
    }
}

void MainController::quitApplication()
{
    if (!isApplicationRunning(kApplicationName))
        return;
    // The application's own quit road first; a process that does not answer on the bus is
    // asked by signal.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()->isServiceRegistered(kApplicationBusName).value()) {
        QDBusMessage call = QDBusMessage::createMethodCall(kApplicationBusName, kApplicationObject,
                                                           kApplicationInterface, QStringLiteral("Quit"));
        // Blocks for up to 30 seconds, which is acceptable only because this runs on the worker.
        // An error or a timeout is not a ReplyMessage and falls through to the signal below.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 30000);
        // Quit answers at once and the program files its recordings before it ends: its files
        // are removed only once it has gone.
        if (reply.type() == QDBusMessage::ReplyMessage) {
            waitForEnd([&] { return !bus.interface()->isServiceRegistered(kApplicationBusName).value(); });
            return;
        }
    }
    QList<int> signalled;
    for (const int pid : applicationProcesses()) {
        // kill() with 0 or a negative number addresses process groups or many processes at once,
        // and an entry without a process ID reads as 0, so only positive numbers pass. The
        // uninstaller itself is left out. Only processes that took the signal are waited for.
        if (pid > 0 && pid != getpid() && ::kill(pid, SIGTERM) == 0)
            signalled.append(pid);
    }
    // SIGTERM too lets it finish and file what it records.
    waitForEnd([&] {
        const QList<int> running = applicationProcesses();
        // Looks only at the signalled processes, so an instance started later does not prolong the
        // wait. If none was signalled, this is true at once.
        return std::none_of(signalled.cbegin(), signalled.cend(), [&](int pid) { return running.contains(pid); });
    });
}

void MainController::waitForEnd(const std::function<bool()> &ended)
{
    // Runs on the script worker, never the main thread. Bounded: a program that hangs while
    // finishing does not hold the uninstaller for ever.
    constexpr auto kLongest = std::chrono::seconds(120);
    // The steady clock keeps the limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + kLongest;
    // The condition is tested before the time, so a program that has already ended costs no sleep.
    // Otherwise it is tested about every 100 ms until the limit, after which the caller goes on
    // regardless.
    while (!ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Counts the paths that exist; the caller compares this with the length of the list. No list gives
// 0, and entries that are empty or not text are not counted.
int MainController::validateFilePaths(const std::optional<QVariantList> &paths) const
{
    if (!paths)
        return 0;
    int count = 0;
    for (const QVariant &p : *paths) {
        if (p.typeId() == QMetaType::QString && !p.toString().isEmpty() &&
            QFileInfo::exists(expandTilde(p.toString())))
            ++count;
    }
    return count;
}

// Each entry is a mode followed by paths. Every box is switched off first and comes back on only
// if its entry is well formed and its rule holds, so this can be run again after files have
// changed.
void MainController::updateCheckboxes()
{
    mFoundSomeFiles = false;
    for (QAbstractButton *box : std::as_const(mCheckBoxes)) {
        box->setEnabled(false);
        const int tag = box->property("tag").toInt();
        const QVariant entry = mPathDictionary.value(tag);
        // An entry that is not a list, or whose mode is not a number or whose paths are not
        // all texts, leaves its box off.
        if (entry.typeId() != QMetaType::QVariantList)
            continue;
        const QVariantList list = entry.toList();
        const QVariant modeValue = UNUtils::car(list);
        const auto modeType = modeValue.typeId();
        if (modeType != QMetaType::Int && modeType != QMetaType::LongLong &&
            modeType != QMetaType::Double && modeType != QMetaType::Bool)
            continue;
        const std::optional<QVariantList> paths = UNUtils::cdr(list);
        bool allTexts = true;
        for (const QVariant &p : *paths)
            allTexts = allTexts && p.typeId() == QMetaType::QString;
        if (!allTexts)
            continue;
        const double mode = modeValue.toDouble();
        const int found = validateFilePaths(paths);
        const int count = int(paths->size());
        // Mode 1 or more needs all paths present, a lower mode needs just one. With two paths of
        // which one exists, mode 1 compares 1 with 2 and leaves the box off, while mode 0 turns it
        // on. An entry without paths turns its box on in either mode.
        if ((mode >= 1 && found == count) || (mode < 1 && found > 0) || count == 0) {
            box->setEnabled(true);
            mFoundSomeFiles = true;
        }
    }
    if (mWindow)
        mWindow->update();
}

void MainController::updateUninstallButton()
{
    bool any = false;
    for (QAbstractButton *box : std::as_const(mCheckBoxes))
        any = any || (box->isChecked() && box->isEnabled());
    if (mUninstallButton)
        mUninstallButton->setEnabled(any && !mRunning);
}

void MainController::runUninstaller()
{
    if (mRunning)
        return;
    // Checks all loaded scripts before anything is removed, so a damaged one stops the run even if
    // its box is not checked.
    if (!validateScripts()) {
        displayCorruptScriptsSheet();
        return;
    }
    mPendingScripts.clear();
    for (QAbstractButton *box : std::as_const(mCheckBoxes)) {
        // Boxes are stored in tag order, so the scripts run in ascending order of their index.
        if (box->isChecked())
            mPendingScripts.append(box->property("tag").toInt());
    }
    // Set before the first script starts; it blocks a second run and keeps the uninstall button
    // off until scriptEnded() or a failed check clears it.
    mRunning = true;
    showPage(mProgressView);
    // An empty range makes a QProgressBar show a busy indicator, as the length of a script is
    // unknown.
    if (mProgressBar)
        mProgressBar->setRange(0, 0);
    runNextScript();
}

// Starts one script and returns; the posted status calls it again. With boxes 0 and 1 checked, the
// queue goes from [0, 1] to [1] to empty, and the call that finds it empty reports success.
void MainController::runNextScript()
{
    if (mPendingScripts.isEmpty()) {
        scriptEnded(0);
        return;
    }
    const int index = mPendingScripts.takeFirst();
    // The script is read once; exactly the bytes that passed the check reach the shell, so a
    // file swapped in after the check never runs.
    std::optional<QByteArray> script;
    if (index >= 0 && index < mScriptPaths.size() && index < int(mChecksums.size()))
        script = readResource(mScriptPaths[index]);
    // A script is only present if the index passed the range test above, so evaluating !script
    // first also guards the checksum access.
    if (!script || checksumOf(*script) != mChecksums[index]) {
        mRunning = false;
        mPendingScripts.clear();
        uninstallerComplete();
        displayCorruptScriptsSheet();
        emit runEnded(-73);
        return;
    }
    // The previous worker has posted its status by now and is about to return, so this wait is
    // short. It is required, because assigning to a std::thread that is still joinable terminates
    // the program.
    joinWorker();
    auto runner = plat::PrivilegedRunner::shared();
    // Index 1 leaves the application installed, so the program need not quit for it.
    const bool removesApplication = index == 0 || index == 2;
    // The script bytes are copied into the worker, since the local variable is gone once this
    // method returns.
    mWorker = std::thread([this, runner, removesApplication, bytes = *script] {
        if (removesApplication)
            quitApplication();
        int status = runner->runScript(bytes, nullptr, nullptr);
        if (status == plat::kPrivilegedDismissed)
            status = kErrAuthorizationCanceled;
        // The worker must not touch the window or the queue. The queued call runs in this object's
        // thread, where a non-zero status ends the run and drops the scripts still waiting.
        QMetaObject::invokeMethod(this, [this, status] {
            if (status != 0)
                scriptEnded(status);
            else
                runNextScript();
        }, Qt::QueuedConnection);
    });
}

void MainController::scriptEnded(int32_t status)
{
    // Must be cleared before updateUninstallButton() below, which keeps the button off while a run
    // is active.
    mRunning = false;
    mPendingScripts.clear();
    uninstallerComplete();
    if (status == 0)
        showPage(mFinishedView);
    else if (status == kErrAuthorizationCanceled)
        clickContinue();
    else
        displayGeneralErrorSheet(status);
    updateUninstallButton();
    // Emitted last, so receivers find the page, the button and the running flag already settled.
    emit runEnded(status);
}

void MainController::joinWorker()
{
    if (mWorker.joinable())
        mWorker.join();
}

void MainController::clickUninstall()
{
    QMessageBox *sheet = showSheet(localized("Are you sure you wish to Uninstall?"), false);
    sheet->setText(localized("Are you sure you wish to Uninstall?"));
    sheet->setInformativeText(localized("The specified items will be permanently deleted."));
    QPushButton *ok = sheet->addButton(localized("OK"), QMessageBox::AcceptRole);
    sheet->addButton(localized("Cancel"), QMessageBox::RejectRole);
    sheet->setDefaultButton(ok);
    sheet->setObjectName(QStringLiteral("confirmationSheet"));
    // Closing the sheet in another way than by its OK button removes nothing.
    connect(sheet, &QMessageBox::finished, this, [this, sheet, ok] {
        if (sheet->clickedButton() == ok)
            runUninstaller();
    });
    sheet->open();
}

void MainController::clickGoBack()
{
    showPage(mWelcomeView);
}

void MainController::clickContinue()
{
    // The page depends on the last updateCheckboxes(): if it enabled no box, the page for nothing
    // found is shown instead of the options.
    showPage(mFoundSomeFiles ? mInitialView : mNotFoundView);
}

bool MainController::loadFileLists()
{
    const QString path = resource(QStringLiteral("files.plist"));
    if (path.isEmpty())
        return false;
    const auto bytes = readResource(path);
    // The same bytes that pass the check are parsed below; the file is not read a second time.
    if (!bytes || checksumOf(*bytes) != mFileListChecksum)
        return false;
    const QVariant list = plat::propertyListFromData(*bytes);
    if (list.typeId() != QMetaType::QVariantMap)
        return false;
    // Cleared only after every check has passed, so a failed load leaves the earlier entries in
    // place.
    mPathDictionary.clear();
    const QVariantMap map = list.toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // Keys are component numbers in decimal; any other key names no box.
        bool ok = false;
        const int key = it.key().toInt(&ok, 10);
        if (ok)
            mPathDictionary.insert(key, it.value());
    }
    return true;
}

bool MainController::validatePlist() const
{
    return checksumFile(QDir::homePath() + QStringLiteral("/Desktop/files.plist"), mFileListChecksum);
}

bool MainController::loadScriptPath(const QString &name)
{
    const QString path = resource(name);
    if (path.isEmpty())
        return false;
    // Appended in call order, and this order gives the script its index.
    mScriptPaths.append(expandTilde(path));
    return true;
}

void MainController::loadScriptPaths()
{
    for (const char *name : kScriptNames)
        loadScriptPath(QString::fromLatin1(name));
}

void MainController::loadImages()
{
    QImage image;
    // The first picture that loads wins, PNG before SVG. If neither loads, the views receive a
    // null image.
    for (const char *name : {"background.png", "background.svg"}) {
        const QString path = resource(QString::fromLatin1(name));
        if (!path.isEmpty() && image.load(path))
            break;
    }
    for (ZKBackgroundImageView *view :
         {mWelcomeView, mInitialView, mNotFoundView, mProgressView, mFinishedView}) {
        // A page may be missing here, because awakeFromNib() carries on after marking the window
        // file corrupt.
        if (view)
            view->setImage(image);
    }
}

// With endsProgram the sheet is complete and already open, and closing it requests the end of the
// program. Without it, the caller gets an unopened sheet and must add its buttons and open it, as
// clickUninstall() does.
QMessageBox *MainController::showSheet(const QString &title, bool endsProgram)
{
    auto *sheet = new QMessageBox(mWindow);
    // The sheet deletes itself when closed; mSheet is a QPointer, so it turns null instead of
    // dangling.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setIcon(QMessageBox::Warning);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setText(title);
    mSheet = sheet;
    if (endsProgram) {
        sheet->setObjectName(QStringLiteral("integritySheet"));
        sheet->setInformativeText(localized("Please contact ") + QStringLiteral(QV_SUPPORT_ADDRESS) +
                                  QLatin1Char('.'));
        sheet->addButton(localized("Quit"), QMessageBox::AcceptRole);
        connect(sheet, &QMessageBox::finished, this, &MainController::terminateRequested);
        sheet->open();
    }
    return sheet;
}

void MainController::displayCorruptFileListSheet()
{
    showSheet(localized("This Uninstaller is corrupt. (-74)"), true);
}

void MainController::displayCorruptScriptsSheet()
{
    showSheet(localized("This Uninstaller is corrupt. (-73)"), true);
}

void MainController::displayCorruptNibSheet()
{
    showSheet(localized("This Uninstaller is corrupt. (-72)"), true);
}

void MainController::displayGeneralErrorSheet(int32_t status)
{
    // The sheet it replaces ends without its own consequence (an integrity sheet would quit).
    if (mSheet) {
        mSheet->disconnect(this);
        mSheet->close();
    }
    showSheet(localized("An error occurred: ") + QString::number(status), true);
}

// The flags are independent, so several sheets can open in one call. If the window could not be
// loaded, awakeFromNib() returned early and only the window-file flag can be set.
void MainController::finishedLoading()
{
    if (mCorruptNib)
        displayCorruptNibSheet();
    if (mCorruptScripts)
        displayCorruptScriptsSheet();
    if (mCorruptFileList)
        displayCorruptFileListSheet();
}

QWidget *MainController::currentPage() const
{
    return mPages ? mPages->currentWidget() : nullptr;
}

void MainController::showPage(QWidget *page)
{
    // A null page leaves the current one showing, so callers need not check pages that were not
    // found.
    if (mPages && page)
        mPages->setCurrentWidget(page);
}

void MainController::wireButtons()
{
    // Buttons name their handler in an "action" property whose text, colon included, must match
    // exactly; a button with other text stays unconnected.
    for (QAbstractButton *button : mWindow->findChildren<QAbstractButton *>()) {
        const QString action = button->property("action").toString();
        if (action == QLatin1String("clickContinue:"))
            connect(button, &QAbstractButton::clicked, this, &MainController::clickContinue);
        else if (action == QLatin1String("clickGoBack:"))
            connect(button, &QAbstractButton::clicked, this, &MainController::clickGoBack);
        else if (action == QLatin1String("clickUninstall:"))
            connect(button, &QAbstractButton::clicked, this, &MainController::clickUninstall);
        else if (action == QLatin1String("terminate:"))
            connect(button, &QAbstractButton::clicked, this, &MainController::terminateRequested);
    }
}

// The order matters: the file list and the boxes must be loaded before updateCheckboxes(), whose
// result updateUninstallButton() reads, and the script paths before validateScripts(). True means
// only that a window exists; the corrupt flags may still be set.
bool MainController::awakeFromNib()
{
    // A missing file gives an empty name, which cannot be opened, so it takes the same failure
    // path as an unreadable one.
    QFile file(resource(QStringLiteral("MainWindow.ui")));
    if (!file.open(QIODevice::ReadOnly)) {
        mCorruptNib = true;
        return false;
    }
    UninstallerUiLoader loader;
    mWindow = loader.load(&file);
    if (!mWindow) {
        mCorruptNib = true;
        return false;
    }
    mPages = mWindow->findChild<QStackedWidget *>();
    mWelcomeMessage = mWindow->findChild<QTextBrowser *>(QStringLiteral("mWelcomeMessage"));
    mWelcomeView = mWindow->findChild<ZKBackgroundImageView *>(QStringLiteral("mWelcomeView"));
    mInitialView = mWindow->findChild<ZKBackgroundImageView *>(QStringLiteral("mInitialView"));
    mNotFoundView = mWindow->findChild<ZKBackgroundImageView *>(QStringLiteral("mNotFoundView"));
    mProgressView = mWindow->findChild<ZKBackgroundImageView *>(QStringLiteral("mProgressView"));
    mFinishedView = mWindow->findChild<ZKBackgroundImageView *>(QStringLiteral("mFinishedView"));
    mUninstallButton = mWindow->findChild<QAbstractButton *>(QStringLiteral("mUninstallButton"));
    mProgressBar = mWindow->findChild<QProgressBar *>(QStringLiteral("mProgressBar"));
    // Every page must be there to be shown.
    if (!mPages || !mWelcomeView || !mInitialView || !mNotFoundView || !mProgressView ||
        !mFinishedView || !mUninstallButton)
        mCorruptNib = true;
    wireButtons();

    loadImages();
    loadScriptPaths();
    if (!loadFileLists())
        mCorruptFileList = true;
    const QString welcome = resource(QStringLiteral("welcome.html"));
    if (!welcome.isEmpty() && mWelcomeMessage) {
        if (const auto text = readResource(welcome))
            mWelcomeMessage->setHtml(QString::fromUtf8(*text));
    }
    showPage(mWelcomeView);
    addCheckBoxes();
    updateCheckboxes();
    updateUninstallButton();
    if (!validateScripts())
        mCorruptScripts = true;
    return true;
}

bool MainController::isApplicationRunning(const QString &name) const
{
    if (name == kApplicationName) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // The bus is asked first; the process table then catches an instance that runs without its
        // bus name.
        if (bus.isConnected() && bus.interface()->isServiceRegistered(kApplicationBusName).value())
            return true;
        return !applicationProcesses().isEmpty();
    }
    for (const QVariant &v : plat::launchedApplications()) {
        if (v.toMap().value(plat::kAppName).toString() == name)
            return true;
    }
    return false;
}
