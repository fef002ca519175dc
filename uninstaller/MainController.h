#pragma once
// The uninstaller's window controller: checks its own window file, removal scripts and file list,
// offers the components that are present, and runs the chosen removal scripts as administrator.
//
// Main thread only. A removal script runs on one worker thread at a time (the password dialog
// and the script block it); its status comes back on the main thread, and the next script starts
// only when the one before has ended, so the progress page stays live meanwhile.
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

class QAbstractButton;
class QMessageBox;
class QProgressBar;
class QStackedWidget;
class QTextBrowser;
class QWidget;
class ZKBackgroundImageView;

// Expected CRC-32 values of the resources: the scripts in the order app, kext, both, and the
// file list. The program passes the values built into it.
struct UninstallerChecksums {
    std::array<uint32_t, 3> scripts{};
    uint32_t fileList = 0;
};

// Status of a run whose administrator dialog was dismissed.
inline constexpr int32_t kErrAuthorizationCanceled = -60006;

class MainController : public QObject {
    Q_OBJECT
public:
    // resourcesPath: the folder holding the window file, scripts, file list, welcome text and
    // backdrop. Calls PlatformOpen of the tools library.
    MainController(const QString &resourcesPath, const UninstallerChecksums &checksums,
                   QObject *parent = nullptr);
    // Waits for a running script to end.
    ~MainController() override;

    // Loads the window file and sets everything up (the window is not shown). False when the
    // window file cannot be loaded at all; the window-file sheet is then the only thing to show.
    bool awakeFromNib();
    // Shows the integrity sheets of the flags that are set (window file, scripts, file list).
    void finishedLoading();

    QWidget *window() const { return mWindow; }
    QWidget *currentPage() const;

    bool checksumFile(const QString &path, uint32_t expected) const;
    bool validateScripts() const;
    void addCheckBox(QAbstractButton *box);
    void addCheckBoxes();
    void uninstallerComplete();
    // Asks a running Quavix Studio to quit: its Quit method on the session bus, else SIGTERM,
    // and returns once it has ended (two minutes at most). Runs on the removal worker thread,
    // before a script that removes the application.
    virtual void quitApplication();
    int validateFilePaths(const std::optional<QVariantList> &paths) const;
    void updateCheckboxes();
    void updateUninstallButton();
    void runUninstaller();
    void clickUninstall();
    void clickGoBack();
    void clickContinue();
    bool loadFileLists();
    // Whether ~/Desktop/files.plist has the file list's expected checksum.
    bool validatePlist() const;
    bool loadScriptPath(const QString &name);
    void loadScriptPaths();
    void loadImages();
    void displayCorruptFileListSheet();
    void displayCorruptScriptsSheet();
    void displayCorruptNibSheet();
    void displayGeneralErrorSheet(int32_t status);

    // Whether Quavix Studio runs: its bus name has an owner or applicationProcesses() lists it.
    // Another name is looked up among the launched applications.
    bool isApplicationRunning(const QString &name) const;

    const QList<QAbstractButton *> &checkBoxes() const { return mCheckBoxes; }
    const QStringList &scriptPaths() const { return mScriptPaths; }
    bool corruptNib() const { return mCorruptNib; }
    bool corruptScripts() const { return mCorruptScripts; }
    bool corruptFileList() const { return mCorruptFileList; }
    bool foundSomeFiles() const { return mFoundSomeFiles; }
    bool isRunning() const { return mRunning; }

protected:
    // The processes of Quavix Studio in the process table (by desktop-file ID, name or program
    // file name), the ones quitApplication signals. Tests narrow it to what they started.
    virtual QList<int> applicationProcesses() const;

signals:
    // A sheet's only button was pressed: the program ends.
    void terminateRequested();
    // A removal run ended: finished page, error sheet, or back to the options page.
    void runEnded(int32_t status);

private:
    static void waitForEnd(const std::function<bool()> &ended);
    void showPage(QWidget *page);
    QMessageBox *showSheet(const QString &title, bool endsProgram);
    void wireButtons();
    void runNextScript();
    void scriptEnded(int32_t status);
    void joinWorker();
    QString resource(const QString &name) const;

    QString mResourcesPath;
    QPointer<QWidget> mWindow;
    QStackedWidget *mPages = nullptr;
    QTextBrowser *mWelcomeMessage = nullptr;
    ZKBackgroundImageView *mWelcomeView = nullptr;
    ZKBackgroundImageView *mInitialView = nullptr;
    ZKBackgroundImageView *mNotFoundView = nullptr;
    ZKBackgroundImageView *mProgressView = nullptr;
    ZKBackgroundImageView *mFinishedView = nullptr;
    QAbstractButton *mUninstallButton = nullptr;
    QProgressBar *mProgressBar = nullptr;
    QList<QAbstractButton *> mCheckBoxes;
    QStringList mScriptPaths;
    std::array<uint32_t, 3> mChecksums{};
    uint32_t mFileListChecksum = 0;
    QMap<int, QVariant> mPathDictionary;
    bool mCorruptNib = false;
    bool mCorruptScripts = false;
    bool mCorruptFileList = false;
    bool mFoundSomeFiles = false;

    QPointer<QMessageBox> mSheet;
    QList<int> mPendingScripts;
    bool mRunning = false;
    std::thread mWorker;
};
