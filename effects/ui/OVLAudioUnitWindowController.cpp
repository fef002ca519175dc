#include "OVLAudioUnitWindowController.h"

#include "LV2UIHost.h"
#include "OVLAudioUnitEditorWindow.h"
#include "OVLGenericAUView.h"

#include <QGuiApplication>
#include <QVBoxLayout>

#include <cmath>

OVLAudioUnitWindowController::OVLAudioUnitWindowController(
    AudioUnit unit, OVLAudioUnitWindowControllerDelegate *delegate, const QSize &size)
    : mEditUnit(unit), mDefaultViewSize(size), mDelegate(delegate)
{
}

OVLAudioUnitWindowController::~OVLAudioUnitWindowController()
{
    // The editor window stays with whoever hosts it; one nobody took goes with the controller.
    if (mCarbonWindow && !mCarbonWindow->parentWidget())
        delete mCarbonWindow.data();
}

std::unique_ptr<OVLAudioUnitWindowController>
OVLAudioUnitWindowController::create(AudioUnit unit, bool forceGeneric,
                                     OVLAudioUnitWindowControllerDelegate *delegate,
                                     const QSize &targetViewSize, bool shouldWrapCarbonWindow)
{
    if (!unit)
        return nullptr;
    std::unique_ptr<OVLAudioUnitWindowController> c(
        new OVLAudioUnitWindowController(unit, delegate, targetViewSize));
    if (c->createCocoaWindowForceGeneric(forceGeneric))
        return c;
    if (!c->initializeEditViewComponentDescription(forceGeneric) || !c->createCarbonWindow()
        || !c->installWindowCloseHandler())
        return nullptr;
    if (shouldWrapCarbonWindow)
        c->wrapCarbonWindow();
    return c;
}

QWidget *OVLAudioUnitWindowController::genericViewForAudioUnit(AudioUnit unit)
{
    auto *view = new OVLGenericAUView(unit);
    view->setObjectName(QStringLiteral("AUGenericView"));
    return view;
}

// No kind of LV2 UI gives a widget of our toolkit, so the unit's "own view" is the generic one.
bool OVLAudioUnitWindowController::createCocoaWindowForceGeneric(bool forceGeneric)
{
    if (!forceGeneric)
        return false;
    mCocoaView = genericViewForAudioUnit(mEditUnit);
    mCocoaWindow = std::make_unique<QWidget>(nullptr, Qt::Window);
    auto *layout = new QVBoxLayout(mCocoaWindow.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mCocoaView);
    const QSize size = mCocoaView->sizeHint().expandedTo(QSize(1, 1));
    mCocoaWindow->setGeometry(QRect(kGenericWindowOrigin, size));
    return true;
}

bool OVLAudioUnitWindowController::initializeEditViewComponentDescription(bool forceGeneric)
{
    if (forceGeneric)
        return false;
    // Plug-in UIs are X windows: only where our windows are X windows too.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    mEditViewURI = plat::LV2UIHost::x11UIForUnit(mEditUnit);
    return !mEditViewURI.isEmpty();
}

bool OVLAudioUnitWindowController::createCarbonWindow()
{
    auto *window = new OVLAudioUnitEditorWindow;
    window->setAttribute(Qt::WA_NativeWindow);
    mCarbonWindow = window;
    // Before the UI starts: it may ask for its size while it starts.
    connect(window, &OVLAudioUnitEditorWindow::editorResizeRequested, this,
            [this](int w, int h) { handleCarbonViewResize(w, h); });
    if (!window->openEditor(mEditUnit)) {
        mCarbonWindow = nullptr;
        delete window;
        return false;
    }
    window->resize(window->paneSize());
    return true;
}

bool OVLAudioUnitWindowController::installWindowCloseHandler()
{
    if (!mCarbonWindow)
        return false;
    connect(mCarbonWindow, &OVLAudioUnitEditorWindow::editorClosed, this, [this] { close(); });
    return true;
}

void OVLAudioUnitWindowController::wrapCarbonWindow()
{
    // Out of sight until an area hosts it.
    mCarbonWindow->setGeometry(0, -1000, 300, 300);
    resizeCarbonWindow();
}

void OVLAudioUnitWindowController::resizeCarbonWindow()
{
    const QSize pane = mCarbonWindow->paneSize();
    if (pane.width() > 1 && pane.height() > 1)
        mCarbonWindow->resize(pane);
}

// The UI's resize requests: sizes of 1 or less each way are no editor size yet.
void OVLAudioUnitWindowController::handleCarbonViewResize(int width, int height)
{
    if (!mCarbonWindow || width <= 1 || height <= 1)
        return;
    if (mDelegate)
        mDelegate->audioUnitWindowWillResizeToSize(mCarbonWindow, QSize(width + 1, height + 1));
    // The area hosting the window follows the pane (it refits on the pane's resize).
    mCarbonWindow->setPaneSize(QSize(width, height));
    if (!mCarbonWindow->parentWidget())
        mCarbonWindow->resize(width, height);
}

void OVLAudioUnitWindowController::showWindow()
{
    if (mCocoaWindow)
        mCocoaWindow->show();
    else if (mCarbonWindow) {
        mCarbonWindow->raise();
        mCarbonWindow->activateWindow();
    }
}

void OVLAudioUnitWindowController::close()
{
    if (mCocoaWindow) {
        mCocoaWindow->close();
        mCocoaWindow.reset();
    } else if (mCarbonWindow) {
        OVLAudioUnitEditorWindow *window = mCarbonWindow;
        window->disconnect(this);
        mCarbonWindow = nullptr;
        // An area that hosts the window disposes of it; one that none hosts yet goes here.
        // Later: this may run inside the UI's own close notice.
        if (!window->parentWidget())
            window->deleteLater();
    }
    if (mDelegate)
        mDelegate->audioUnitEditorClosed(this);
}
