#pragma once
// An LV2 plug-in's own X11 editor (ui:X11UI) embedded in a native X window of ours: found with
// lilv, loaded with dlopen, offered URID map and unmap, ui:parent, ui:resize, ui:idleInterface and
// options. A UI that requires any other feature is not used.
//
// Control ports go both ways: a UI write sets the unit's parameter and announces it to its
// parameter listeners; parameter changes announced by others reach the UI as port events.
// atom:eventTransfer writes go to the unit's atom input through its lock-free queue.
//
// Main thread only. The unit must outlive the host. The host owns the UI instance and its
// library; destroy the host before the parent window (the UI's own window is a child of it).
#include "AudioUnit.h"

#include <QString>

#include <memory>

namespace plat {

class LV2UIHostDelegate {
public:
    virtual ~LV2UIHostDelegate() = default;
    // The UI asks for its parent to be width × height (its own window already is).
    virtual void uiRequestedSize(int /*width*/, int /*height*/) {}
    // The UI's window went away (the UI closed it) or the UI asked to be closed. Called once; the
    // delegate may destroy the host later, never from inside this call.
    virtual void uiClosed() {}
};

class LV2UIHost {
public:
    // The URI of the unit's usable X11 UI: its plug-in has one whose required features are all
    // offered here. Empty for any other unit.
    static QString x11UIForUnit(AudioUnit unit);

    // Instantiates the unit's X11 UI into the X window parent (of the display in $DISPLAY).
    // Null when there is none or it fails to load or instantiate.
    static std::unique_ptr<LV2UIHost> create(AudioUnit unit, unsigned long parentWindow,
                                             LV2UIHostDelegate *delegate);
    ~LV2UIHost();
    LV2UIHost(const LV2UIHost &) = delete;
    LV2UIHost &operator=(const LV2UIHost &) = delete;

    unsigned long uiWindow() const;
    // The UI window's size as the X server has it (0 × 0 when gone).
    void uiWindowSize(int *width, int *height) const;
    bool isClosed() const;

private:
    struct Impl;
    explicit LV2UIHost(std::unique_ptr<Impl> impl);
    void idle();
    std::unique_ptr<Impl> d;
};

} // namespace plat
