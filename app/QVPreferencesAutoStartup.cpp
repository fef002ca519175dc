// Automatic start-up and wake from sleep, behind the General pane's check box.
//
// The wake program is trusted with root rights only when it is the program this build made
// (its CRC-32 is compared with the recorded one) and nobody but root can change it or the folder
// it lies in. The rights come from a polkit rule that lets this user run the wake action through
// pkexec without a password; the administrator adds it once, through the privileged runner.
#include "QVIdentity.h"
#include "QVPreferencesController.h"

#include "Defaults.h"
#include "DistributedNotificationCenter.h"
#include "NotificationCenter.h"
#include "PrivilegedRunner.h"
#include "QVSchedulerAgent.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionsController.h"
#include "ToolsMemory.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kWakeAction = QStringLiteral(QV_WAKE_ACTION_ID);
// Neither code has a text of its own. showWakeToolError prints the bare number, so -73 on the
// alert means the checksum comparison failed, and -54 means a wrong file type, owner or mode of
// the program or its folder.
constexpr int32_t kChecksumErr = -73;
constexpr int32_t kPermErr = -54;

plat::Defaults &defaults()
{
    return plat::Defaults::standard(kQVApplicationDefaultsDomain);
}

// Root owns it and no one else may write it (a group of root's own aside).
bool onlyRootMayChange(const struct stat &st)
{
    // With owner root, mode 0775 passes for group 0 and fails for another group; mode 0757 fails
    // for either, because others may write.
    if (st.st_uid != 0 || (st.st_mode & S_IWOTH))
        return false;
    return !(st.st_mode & S_IWGRP) || st.st_gid == 0;
}

QString userName()
{
    // A user id without a passwd entry gives an empty name, which isPlainUserName refuses, so no
    // rule is written for it.
    const struct passwd *pw = getpwuid(getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// The rule names the user inside a script run as root: only plain login names are accepted.
bool isPlainUserName(const QString &name)
{
    // "anna.b" matches; "Anna", "1anna" and an empty name do not. A user refused here cannot get
    // the grant, and the setting goes back to off.
    static const QRegularExpression plain(QStringLiteral("^[a-z_][a-z0-9_.-]{0,31}$"));
    return plain.match(name).hasMatch();
}

} // namespace

void QVPreferencesController::initAutomaticStartup()
{
    mWakeGrantRulesPath = QStringLiteral(QV_WAKE_GRANT_RULES);
    // Any write of the key ends up here, whether from the check box or from code. The check box
    // exists only once the General pane is built, hence the null check.
    mAutomaticStartupObserver = defaults().addObserver(
        QVSchedulerAgent::kAutomaticStartupKey, [this](const QString &, const QVariant &value) {
            if (mAutomaticStartupCheckbox)
                mAutomaticStartupCheckbox->setChecked(value.toBool());
            // A write made by setAutomaticStartup must not start the enable or disable steps
            // again, or refusing the sheet would run them a second time.
            if (!mWritingAutomaticStartup)
                automaticStartupChanged(value.toBool());
        });
    auto &center = plat::NotificationCenter::defaultCenter();
    mLaunchObserver = center.addObserver(kQVApplicationDidFinishLaunching, nullptr,
                                         [this](const plat::Notification &) { didFinishLaunching(); });
}

void QVPreferencesController::finishAutomaticStartup()
{
    // Both callbacks capture this, so they have to be gone before the controller is.
    defaults().removeObserver(mAutomaticStartupObserver);
    plat::NotificationCenter::defaultCenter().removeObserver(mLaunchObserver);
}

QMessageBox *QVPreferencesController::automaticStartupSheet() const { return mAutomaticStartupSheet; }
QMessageBox *QVPreferencesController::wakeToolAlert() const { return mWakeToolAlert; }

void QVPreferencesController::setWakeTool(const QString &path, uint32_t expectedChecksum)
{
    mWakeToolPath = path;
    mWakeToolChecksum = expectedChecksum;
}

// Turning on leaves the scheduler alone until the sheet is closed, because the user may still
// refuse; turning off takes effect and is announced at once.
void QVPreferencesController::automaticStartupChanged(bool on)
{
    if (on) {
        enableAutoStartup();
        return;
    }
    disableAutoStartup();
    defaults().synchronize();
    plat::DistributedNotificationCenter::defaultCenter().post(QVSchedulerAgent::kPreferencesChanged);
}

void QVPreferencesController::setAutomaticStartup(bool on)
{
    // The flag covers only observer calls made while setValue runs, so nothing else belongs
    // between these three lines.
    mWritingAutomaticStartup = true;
    defaults().setValue(QVSchedulerAgent::kAutomaticStartupKey, on);
    mWritingAutomaticStartup = false;
    if (mAutomaticStartupCheckbox)
        mAutomaticStartupCheckbox->setChecked(on);
}

void QVPreferencesController::disableAutoStartup()
{
    // Coming from the observer the key is already false and the write is skipped; the background
    // scheduling is brought up to date either way.
    if (defaults().boolValue(QVSchedulerAgent::kAutomaticStartupKey)) {
        setAutomaticStartup(false);
        defaults().synchronize();
    }
    if (mHandleBackgroundScheduling)
        mHandleBackgroundScheduling();
}

// Returns a null error only if every test passes. The cheap tests of path, type, owner and mode
// come first, the contents last. The result is not kept, so each caller gets the state of the disk
// at that moment.
plat::Error QVPreferencesController::checkWakeTool(bool *silent) const
{
    if (silent)
        *silent = false;
    if (mWakeToolPath.isEmpty())
        return plat::Error::posix(ENOENT);
    const QByteArray path = QFile::encodeName(mWakeToolPath);
    struct stat tool {};
    // lstat does not follow links, so a symbolic link in place of the program or of its folder
    // fails the type tests below even if its target would pass.
    if (::lstat(path.constData(), &tool) != 0)
        return plat::Error::posix(errno, mWakeToolPath);
    const QByteArray folder = QFile::encodeName(QFileInfo(mWakeToolPath).absolutePath());
    struct stat dir {};
    if (::lstat(folder.constData(), &dir) != 0)
        return plat::Error::posix(errno, QFile::decodeName(folder));
    // Whoever may replace the program or its folder could run anything as root.
    if (!S_ISREG(tool.st_mode) || !S_ISDIR(dir.st_mode) || !onlyRootMayChange(tool) || !onlyRootMayChange(dir))
        return plat::Error::status(kPermErr);
    QFile file(mWakeToolPath);
    // A program this user may not read, such as one with mode 0700, cannot be compared. It gives
    // the same code as wrong rights, and silent lets enableAutoStartup end without an alert.
    if (!file.open(QIODevice::ReadOnly)) {
        if (silent)
            *silent = true;
        return plat::Error::status(kPermErr);
    }
    const QByteArray bytes = file.readAll();
    // A checksum of zero counts as a failure, so an expected value left at zero can never match.
    const uint32_t checksum = MemoryChecksum(bytes.constData(), uint32_t(bytes.size()));
    if (checksum == 0 || checksum != mWakeToolChecksum)
        return plat::Error::status(kChecksumErr);
    return {};
}

void QVPreferencesController::showWakeToolError(const plat::Error &error)
{
    auto *alert = new QMessageBox(QMessageBox::Warning, tr("Quavix Studio"),
                                  QStringLiteral("%1 %2").arg(tr("Unexpected error: ")).arg(error.code), QMessageBox::Ok,
                                  window());
    alert->setObjectName(QStringLiteral("QVWakeToolAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    mWakeToolAlert = alert;
    alert->open();
}

void QVPreferencesController::enableAutoStartup()
{
    // The program is checked before the user is asked, so administrative rights are not requested
    // for one that fails. An open sheet is left as it is and no second one is put up.
    bool silent = false;
    const plat::Error error = checkWakeTool(&silent);
    if (silent)
        return;
    if (!error.isNull()) {
        showWakeToolError(error);
        return;
    }
    if (mAutomaticStartupSheet)
        return;
    auto *sheet = new QMessageBox(window());
    sheet->setObjectName(QStringLiteral("QVAutomaticStartupSheet"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setText(tr("Enable Auto Start/Wake From Sleep"));
    sheet->setInformativeText(tr("Quavix Studio needs administrative access in order to enable this feature."));
    QPushButton *enable = sheet->addButton(tr("Enable"), QMessageBox::AcceptRole);
    sheet->addButton(tr("Cancel"), QMessageBox::RejectRole);
    sheet->setDefaultButton(enable);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QMessageBox::finished, this,
            [this, sheet, enable](int) {
                // Cleared before the answer is handled, since enableAutoStartup does nothing while
                // the pointer is set. Every way of closing the sheet other than Enable counts as
                // 0.
                mAutomaticStartupSheet = nullptr;
                automaticStartupWarningDidEnd(sheet->clickedButton() == static_cast<QAbstractButton *>(enable) ? 1 : 0);
            });
    mAutomaticStartupSheet = sheet;
    sheet->open();
}

void QVPreferencesController::automaticStartupWarningDidEnd(int returnCode)
{
    // The grant is tried only after Enable. A refusal and a failed grant end alike, with the
    // setting switched off before the scheduler is told.
    if (returnCode != 1 || !ensureWakeGrant())
        setAutomaticStartup(false);
    tellScheduler();
}

void QVPreferencesController::tellScheduler()
{
    // Flushed before the post, so that a listener that reads the settings on the notification
    // finds the new value.
    defaults().synchronize();
    if (mHandleBackgroundScheduling)
        mHandleBackgroundScheduling();
    plat::DistributedNotificationCenter::defaultCenter().post(QVSchedulerAgent::kPreferencesChanged);
}

// Builds one rule line for this user and has a root script add it to the rule file. A repeated
// call changes nothing: grep finds the whole line and the script exits with 0.
bool QVPreferencesController::ensureWakeGrant()
{
    const QString user = userName();
    if (!isPlainUserName(user))
        return false;
    const QString rules = mWakeGrantRulesPath;
    // The path is put between single quotes in the script, and a quote inside it would end the
    // string early.
    if (rules.contains(QLatin1Char('\'')))
        return false;
    // The line's own strings use double quotes because the script wraps it in single ones.
    const QString line = QStringLiteral("  if (action.id == \"%1\" && subject.user == \"%2\") return polkit.Result.YES;")
                             .arg(kWakeAction, user);
    // The rule file is replaced whole, never edited in place, and keeps other users' rules.
    const QString script = QStringLiteral(
        "set -e\n"
        "umask 022\n"
        "rules='%1'\n"
        "line='%2'\n"
        "mkdir -p \"$(dirname \"$rules\")\"\n"
        "if [ -f \"$rules\" ] && grep -qxF \"$line\" \"$rules\"; then exit 0; fi\n"
        "tmp=$(mktemp \"$rules.XXXXXX\")\n"
        "{ if [ -f \"$rules\" ]; then cat \"$rules\"; fi\n"
        "  printf '%s\\n' 'polkit.addRule(function(action, subject) {' \"$line\" '});'; } > \"$tmp\"\n"
        "chmod 644 \"$tmp\"\n"
        "mv -f \"$tmp\" \"$rules\"\n").arg(rules, line);
    plat::Error error;
    // With set -e a failing step ends the script before mv, which leaves the old rule file in
    // place. The temporary file lies beside the target, so mv is a rename, and chmod opens it for
    // reading because mktemp creates it for its owner alone.
    const int status = plat::PrivilegedRunner::shared()->runScript(script.toUtf8(), nullptr, &error);
    return status == 0;
}

bool QVPreferencesController::wakeGrantInPlace() const
{
    // The program is checked again first: a grant given earlier does not count once the program
    // has changed.
    if (!checkWakeTool().isNull())
        return false;
    // A check that was set from outside replaces the question to polkit, but not the test of the
    // program.
    if (mGrantCheck)
        return mGrantCheck();
    // Root runs the wake program directly.
    if (::geteuid() == 0)
        return true;
    QProcess check;
    // Without the option for user interaction pkcheck only reports and asks for no password. Exit
    // code 0 means the action is allowed for this process.
    check.start(QStringLiteral("pkcheck"), {QStringLiteral("--action-id"), kWakeAction, QStringLiteral("--process"),
                                            QString::number(QCoreApplication::applicationPid())});
    // Blocks for ten seconds at most. A pkcheck that cannot be started also ends up here and
    // counts as no grant; the second wait lets a killed one finish before the QProcess goes away.
    if (!check.waitForFinished(10000)) {
        check.kill();
        check.waitForFinished();
        return false;
    }
    return check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0;
}

void QVPreferencesController::didFinishLaunching()
{
    // If the setting is on but the grant is missing, the user is asked again. The window is shown
    // first because the sheet is modal to it.
    if (!defaults().boolValue(QVSchedulerAgent::kAutomaticStartupKey) || wakeGrantInPlace())
        return;
    showPreferences();
    selectPaneWithIdentifier(QStringLiteral("GENERAL"));
    window()->raise();
    window()->activateWindow();
    enableAutoStartup();
}
