#pragma once
// Makes the best editor a unit offers and holds it until the effects views place it: the
// plug-in's own X11 UI in an editor window (on the xcb platform only), else the generic view of
// a control per parameter in a hidden window of its size. Main thread only.
//
// Ownership: the controller owns the generic view's window until a caller takes the view out of
// it. The editor window goes to the area that hosts it (OVLChildWindowView), its one owner: the
// controller only watches it, and when the UI closes itself the controller lets go and tells its
// delegate, which removes the window from its area.
#include "AudioUnit.h"

#include "OVLAudioUnitEditorWindow.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>

#include <memory>

class OVLAudioUnitWindowController;

class OVLAudioUnitWindowControllerDelegate {
public:
    virtual ~OVLAudioUnitWindowControllerDelegate() = default;
    // The unit's own editor asks for this size (its pane's size plus one each way).
    virtual void audioUnitWindowWillResizeToSize(QWidget * /*window*/, const QSize & /*size*/) {}
    virtual void audioUnitEditorClosed(OVLAudioUnitWindowController * /*controller*/) {}
};

class OVLAudioUnitWindowController : public QObject {
    Q_OBJECT
public:
    // The window the generic view is first put in.
    static constexpr QPoint kGenericWindowOrigin{100, 400};

    // Null when the unit offers no editor of that kind (callers try forceGeneric NO first, then
    // YES). The delegate is not owned.
    static std::unique_ptr<OVLAudioUnitWindowController>
    create(AudioUnit unit, bool forceGeneric, OVLAudioUnitWindowControllerDelegate *delegate,
           const QSize &targetViewSize, bool shouldWrapCarbonWindow = true);
    ~OVLAudioUnitWindowController() override;

    // A generic view's window exists (the "own view" kind).
    bool isCocoaWindow() const { return mCocoaWindow != nullptr; }
    // An editor window with the plug-in's own UI exists.
    bool isCarbonWindow() const { return mCarbonWindow != nullptr; }
    QWidget *cocoaView() const { return mCocoaView; }
    QWidget *cocoaWindow() const { return mCocoaWindow.get(); }
    OVLAudioUnitEditorWindow *carbonWindow() const { return mCarbonWindow; }
    AudioUnit editedUnit() const { return mEditUnit; }
    // The generic editor of a unit, named "AUGenericView".
    static QWidget *genericViewForAudioUnit(AudioUnit unit);

    void showWindow();
    // Lets go of the editor's window and tells the delegate. A hosted editor window is not
    // disposed here (its area does that); one that no area hosts is.
    void close();

private:
    OVLAudioUnitWindowController(AudioUnit unit, OVLAudioUnitWindowControllerDelegate *delegate,
                                 const QSize &size);
    bool createCocoaWindowForceGeneric(bool forceGeneric);
    bool initializeEditViewComponentDescription(bool forceGeneric);
    bool createCarbonWindow();
    bool installWindowCloseHandler();
    void wrapCarbonWindow();
    void resizeCarbonWindow();
    void handleCarbonViewResize(int width, int height);

    AudioUnit mEditUnit = nullptr;
    QString mEditViewURI; // the plug-in UI to open
    std::unique_ptr<QWidget> mCocoaWindow;
    QPointer<QWidget> mCocoaView;
    QPointer<OVLAudioUnitEditorWindow> mCarbonWindow;
    QSize mDefaultViewSize;
    OVLAudioUnitWindowControllerDelegate *mDelegate = nullptr;
};
