/*
 * Sets up the controller over a given library and takes it apart again. The constructor passes the
 * sheets' signals on as its own and registers an opener with the model. The destructor first stops
 * what could still call in (observers, the update thread, the import, the library's hooks), then
 * lets playback, sheets and windows go, and the lists last.
 */
#include "QVLibrary.h"

#include "OVLLibraryModel.h"
#include "QVProgressPanel.h"

#include "NotificationCenter.h"

#include <QDialog>
#include <QMainWindow>

QVLibrary::QVLibrary(std::shared_ptr<OVLLibraryModel> library, QWidget *window, QObject *parent)
    : QObject(parent), mLibrary(std::move(library)), mWindow(window)
{
    connect(mSheets.get(), &QVLibrarySheets::importingChanged, this, &QVLibrary::importingChanged);
    connect(mSheets.get(), &QVLibrarySheets::importingMessageChanged, this, &QVLibrary::importingMessageChanged);
    connect(mSheets.get(), &QVLibrarySheets::trackImported, this, &QVLibrary::trackImported);
    connect(mSheets.get(), &QVLibrarySheets::shareEnded, this, &QVLibrary::shareEnded);
    if (mLibrary) {
        // The opener checks a weak token before it touches this object, so a call made once the
        // token has expired does nothing.
        std::weak_ptr<int> alive = mLifeToken;
        mLibrary->setFileOpener([this, alive](const OVLFileRef::Ptr &file, const QString &type) {
            if (alive.lock())
                openFile(file, type);
        });
    }
}

QVLibrary::~QVLibrary()
{
    mLifeToken.reset();
    mExports.reset();
    if (sSharedLibrary == this)
        sSharedLibrary = nullptr;
    for (uint64_t token : mObservers)
        plat::NotificationCenter::defaultCenter().removeObserver(token);
    QObject::disconnect(mQuitConnection);
    // The flag goes up before the join so the thread can end early; destroying a std::thread that
    // is still joinable would terminate the program.
    mStopUpdate = true;
    if (mUpdateThread.joinable())
        mUpdateThread.join();
    mImport->stop();
    if (mCacheMaintainer)
        mCacheMaintainer->setDelegate(nullptr);
    mCacheMaintainer.reset();
    if (mLibrary) {
        mLibrary->setFileOpener(nullptr);
        mLibrary->setDelegate(nullptr);
        mLibrary->setWindowHooks(nullptr, nullptr);
    }
    // Playback's controls live in the window: it stops before they go.
    mPlayback.reset();
    mSheets.reset();
    delete mProgressPanel.data();
    delete mMainWindow.data();
    mTracks.reset();
}
