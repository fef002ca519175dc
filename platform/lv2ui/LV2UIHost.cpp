/*
 * Picks an X11 editor for an LV2 unit, starts it inside a given parent window and keeps it in step
 * with the unit's parameters. create runs the steps in a fixed order, since each uses what the one
 * before left in Impl: choose the UI, connect to the X server, load the descriptor, build the
 * feature list, instantiate, then send the present values. From then on a timer calls idle, which
 * drives the UI and watches for its window to go. The UI's writes come in through write, and
 * changes made elsewhere go out through parameterChanged. Closing only sets a flag and tells the
 * delegate; the destructor releases the instance and the connection.
 */
#include "LV2UIHost.h"

#include "AUParameterListener.h"
#include "LV2EffectUnit.h"

#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace plat {

namespace {

// The features offered to a UI; one that requires anything else is not used.
const std::set<std::string> &offeredFeatures()
{
    static const std::set<std::string> offered{LV2_URID__map, LV2_URID__unmap, LV2_UI__parent,
                                               LV2_UI__resize, LV2_UI__idleInterface,
                                               LV2_OPTIONS__options};
    return offered;
}

// What chooseUI found. An empty uri means that no UI was usable, and then both paths are empty
// too.
struct UIChoice {
    QString uri;
    std::string binaryPath, bundlePath;
};

// Gives null for a null unit and for a unit of another kind, so callers need no check of their own
// before chooseUI.
LV2EffectUnit *lv2Unit(AudioUnit unit)
{
    return unit ? dynamic_cast<LV2EffectUnit *>(unit) : nullptr;
}

// Turns a file URI into a path, or gives an empty string for a null node, a node that is no URI or
// a URI that is not a local file. The path lilv returns is its own allocation, so it is copied and
// then released with lilv_free.
std::string localPath(const LilvNode *uri)
{
    std::string out;
    if (uri && lilv_node_is_uri(uri))
        if (char *path = lilv_file_uri_parse(lilv_node_as_uri(uri), nullptr)) {
            out = path;
            lilv_free(path);
        }
    return out;
}

// Takes the first X11 UI, in lilv's order, that needs only offered features and has both its paths
// on this machine. The world's lock is held throughout, because the search also loads data into
// the shared world.
UIChoice chooseUI(LV2EffectUnit *unit)
{
    UIChoice choice;
    if (!unit || !unit->pluginInfo().plugin)
        return choice;
    LV2World &w = LV2World::shared();
    std::lock_guard lock(w.lock);
    // These two nodes belong to this function. The loop leaves only through break or its own end,
    // so the frees below are always reached; a return inside it would leak them and the UI list.
    LilvNode *x11 = lilv_new_uri(w.world, LV2_UI__X11UI);
    LilvNode *required = lilv_new_uri(w.world, LV2_CORE__requiredFeature);
    LilvUIs *uis = lilv_plugin_get_uis(unit->pluginInfo().plugin);
    LILV_FOREACH (uis, i, uis) {
        const LilvUI *ui = lilv_uis_get(uis, i);
        if (!lilv_ui_is_a(ui, x11))
            continue;
        const LilvNode *uri = lilv_ui_get_uri(ui);
        lilv_world_load_resource(w.world, uri); // its description may lie in a file of its own
        bool usable = true;
        // No result means that the UI requires nothing, and usable stays true. A required feature
        // that is not a URI cannot be matched against the offered ones, so it rules the UI out.
        if (LilvNodes *features = lilv_world_find_nodes(w.world, uri, required, nullptr)) {
            LILV_FOREACH (nodes, f, features) {
                const LilvNode *feature = lilv_nodes_get(features, f);
                if (!lilv_node_is_uri(feature) || !offeredFeatures().count(lilv_node_as_uri(feature)))
                    usable = false;
            }
            lilv_nodes_free(features);
        }
        const std::string binary = localPath(lilv_ui_get_binary_uri(ui));
        const std::string bundle = localPath(lilv_ui_get_bundle_uri(ui));
        if (!usable || binary.empty() || bundle.empty())
            continue;
        // The strings are copied, because the nodes they come from belong to the UI list freed
        // below.
        choice = {QString::fromUtf8(lilv_node_as_uri(uri)), binary, bundle};
        break;
    }
    if (uis)
        lilv_uis_free(uis);
    lilv_node_free(required);
    lilv_node_free(x11);
    return choice;
}

// Asks the server for the window's geometry and waits for the answer. An unknown window gives an
// error and no reply; both are malloc'ed by xcb, and freeing the one that is null does nothing.
bool windowExists(xcb_connection_t *c, uint32_t window)
{
    xcb_generic_error_t *error = nullptr;
    xcb_get_geometry_reply_t *r = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &error);
    std::free(error);
    const bool exists = r != nullptr;
    std::free(r);
    return exists;
}

} // namespace

// The host's state, kept at one heap address from create to the destructor. That matters because
// the UI, the listener and the feature structures all hold pointers to it or into it.
struct LV2UIHost::Impl {
    AudioUnit unit = nullptr;
    LV2EffectUnit *lv2 = nullptr;
    LV2UIHostDelegate *delegate = nullptr;
    UIChoice choice;
    const LV2UI_Descriptor *descriptor = nullptr;
    LV2UI_Handle handle = nullptr;
    // An X window ID carried in a pointer type, never an address to follow.
    LV2UI_Widget widget = nullptr;
    const LV2UI_Idle_Interface *idleInterface = nullptr;
    xcb_connection_t *xcb = nullptr;
    uint32_t parent = 0;
    bool closed = false;
    bool seen = false; // the UI's window has been under the parent at least once
    AUParameterListenerRef listener = nullptr;
    LV2_URID eventTransfer = 0;
    QTimer timer;

    // The structures from here to features are handed to the UI by address and may be used for as
    // long as it lives, so they are members and not locals of setUpFeatures.
    LV2UI_Resize resize{};
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapFeature{}, unmapFeature{}, parentFeature{}, resizeFeature{}, idleFeature{},
        optionsFeature{};
    std::vector<const LV2_Feature *> features;

    static void write(LV2UI_Controller controller, uint32_t port, uint32_t size, uint32_t protocol,
                      const void *buffer);
    static int requestSize(LV2UI_Feature_Handle handle, int width, int height);
    static void parameterChanged(void *refCon, void *, const AudioUnitParameter *parameter,
                                 AudioUnitParameterValue value);
    void markClosed();

    // create()'s steps; each false step leaves the connection closed.
    bool connectToParent();
    bool loadDescriptor();
    void setUpFeatures();
    bool instantiate();
    void followParameters();
};

// Called by the UI with the Impl it was given as controller. Protocol 0 is a plain float for a
// control input, eventTransfer is a whole atom, and other protocols are ignored. The port index
// comes from the UI, so it is checked before it is used.
void LV2UIHost::Impl::write(LV2UI_Controller controller, uint32_t port, uint32_t size,
                            uint32_t protocol, const void *buffer)
{
    auto *d = static_cast<Impl *>(controller);
    if (!d || !buffer)
        return;
    const auto &ports = d->lv2->pluginInfo().ports;
    if (port >= ports.size())
        return;
    if (protocol == 0) {
        if (size != sizeof(float) || ports[port].kind != LV2Port::ControlIn)
            return;
        // Copied bytewise, because the UI's buffer need not be aligned for a float.
        float value;
        std::memcpy(&value, buffer, sizeof value);
        if (plat::AudioUnitSetParameter(d->unit, port, kAudioUnitScope_Global, 0, value, 0) != 0)
            return;
        // Everyone but this host hears of it: the UI already shows what it wrote.
        const AudioUnitParameter p{d->unit, port, kAudioUnitScope_Global, 0};
        AUParameterListenerNotify(d->listener, nullptr, &p);
    } else if (protocol == d->eventTransfer) {
        if (size < sizeof(LV2_Atom))
            return;
        LV2_Atom atom;
        std::memcpy(&atom, buffer, sizeof atom);
        // The size check above keeps this subtraction from wrapping round. With an 8-byte header
        // and a size of 20, the atom may claim up to 12 bytes of body; 13 would read past the
        // buffer.
        if (atom.size > size - sizeof(LV2_Atom))
            return;
        d->lv2->postAtomEvent(port, atom.type, atom.size, static_cast<const uint8_t *>(buffer) + sizeof atom);
    }
}

int LV2UIHost::Impl::requestSize(LV2UI_Feature_Handle handle, int width, int height)
{
    auto *d = static_cast<Impl *>(handle);
    if (d && d->delegate && !d->closed)
        d->delegate->uiRequestedSize(width, height);
    return 0;
}

// The parameter ID is the port index, just as in write, so it goes to the UI unchanged. port_event
// is optional in a UI's descriptor, hence the test.
void LV2UIHost::Impl::parameterChanged(void *refCon, void *, const AudioUnitParameter *parameter,
                                       AudioUnitParameterValue value)
{
    auto *d = static_cast<Impl *>(refCon);
    if (d->closed || !d->handle || !d->descriptor->port_event || !parameter)
        return;
    d->descriptor->port_event(d->handle, parameter->mParameterID, sizeof(float), 0, &value);
}

// The flag is set before the delegate is told, so a second call does nothing. The UI instance
// stays alive here, since idle may still be using this object when the delegate returns.
void LV2UIHost::Impl::markClosed()
{
    if (closed)
        return;
    closed = true;
    timer.stop();
    if (delegate)
        delegate->uiClosed();
}

QString LV2UIHost::x11UIForUnit(AudioUnit unit)
{
    return chooseUI(lv2Unit(unit)).uri;
}

bool LV2UIHost::Impl::connectToParent()
{
    // xcb_connect gives a connection object even when it fails, and that too must be released with
    // xcb_disconnect.
    xcb = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(xcb)) {
        xcb_disconnect(xcb);
        return false;
    }
    // The parent was just made by our toolkit's own connection, which may not have sent it yet.
    const QDeadlineTimer deadline(5000);
    while (!windowExists(xcb, parent)) {
        if (deadline.hasExpired()) {
            xcb_disconnect(xcb);
            return false;
        }
        // Lets the toolkit send its pending requests, for at most about 20 ms before the window is
        // looked for again. Other event handlers can run here too, in the middle of create.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// UI libraries stay loaded for the process's life: some keep threads or atexit handlers
// that outlive their instances.
bool LV2UIHost::Impl::loadDescriptor()
{
    void *library = dlopen(choice.binaryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto entry = library ? reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(library, "lv2ui_descriptor"))
                               : nullptr;
    const QByteArray uri = choice.uri.toUtf8();
    // The descriptors are numbered from 0 and end with a null one. One library may hold several
    // UIs, so the URI decides which is meant; without an entry function the loop does not run at
    // all.
    for (uint32_t i = 0; entry; ++i) {
        const LV2UI_Descriptor *desc = entry(i);
        if (!desc)
            break;
        if (desc->URI && uri == desc->URI) {
            descriptor = desc;
            break;
        }
    }
    // No host exists yet, so its destructor will not close the connection: each failing step has
    // to do it.
    if (!descriptor || !descriptor->instantiate) {
        xcb_disconnect(xcb);
        return false;
    }
    return true;
}

void LV2UIHost::Impl::setUpFeatures()
{
    LV2World &w = LV2World::shared();
    eventTransfer = w.map(LV2_ATOM__eventTransfer);
    resize = {this, &Impl::requestSize};
    // A lone all-zero entry ends the list, so the UI gets a valid but empty set of options.
    options = {{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
    mapFeature = {LV2_URID__map, &w.mapFeature};
    unmapFeature = {LV2_URID__unmap, &w.unmapFeature};
    // The window ID itself is the feature's data, not a pointer to it. The array below must end
    // with null, which is how the UI finds its end.
    parentFeature = {LV2_UI__parent, reinterpret_cast<void *>(uintptr_t(parent))};
    resizeFeature = {LV2_UI__resize, &resize};
    idleFeature = {LV2_UI__idleInterface, nullptr};
    optionsFeature = {LV2_OPTIONS__options, options.data()};
    features = {&mapFeature, &unmapFeature, &parentFeature, &resizeFeature, &idleFeature, &optionsFeature, nullptr};
}

bool LV2UIHost::Impl::instantiate()
{
    const QByteArray pluginURI = lv2->pluginInfo().uri.toUtf8();
    handle = descriptor->instantiate(descriptor, pluginURI.constData(), choice.bundlePath.c_str(), &Impl::write,
                                     this, &widget, features.data());
    if (!handle) {
        xcb_disconnect(xcb);
        return false;
    }
    // An instance without a window cannot be embedded, so it is cleaned up here while the handle
    // is still known.
    if (!widget) {
        if (descriptor->cleanup)
            descriptor->cleanup(handle);
        xcb_disconnect(xcb);
        return false;
    }
    if (descriptor->extension_data)
        idleInterface = static_cast<const LV2UI_Idle_Interface *>(descriptor->extension_data(LV2_UI__idleInterface));
    return true;
}

// The UI starts from the unit's present values, then follows changes announced by others.
void LV2UIHost::Impl::followParameters()
{
    if (AUListenerCreate(&Impl::parameterChanged, this, 0.03, &listener) != 0)
        listener = nullptr;
    const auto &ports = lv2->pluginInfo().ports;
    for (const LV2Port &p : ports) {
        if (p.kind != LV2Port::ControlIn)
            continue;
        // If the unit cannot give its value, the UI is sent the port's default.
        AudioUnitParameterValue v = p.defaultValue;
        plat::AudioUnitGetParameter(unit, p.index, kAudioUnitScope_Global, 0, &v);
        if (descriptor->port_event)
            descriptor->port_event(handle, p.index, sizeof(float), 0, &v);
        if (listener) {
            const AudioUnitParameter param{unit, p.index, kAudioUnitScope_Global, 0};
            AUListenerAddParameter(listener, nullptr, &param);
        }
    }
}

std::unique_ptr<LV2UIHost> LV2UIHost::create(AudioUnit unit, unsigned long parentWindow,
                                             LV2UIHostDelegate *delegate)
{
    auto d = std::make_unique<Impl>();
    d->unit = unit;
    d->lv2 = lv2Unit(unit);
    d->delegate = delegate;
    d->parent = uint32_t(parentWindow);
    d->choice = chooseUI(d->lv2);
    if (d->choice.uri.isEmpty() || !parentWindow)
        return nullptr;
    if (!d->connectToParent() || !d->loadDescriptor())
        return nullptr;
    d->setUpFeatures();
    if (!d->instantiate())
        return nullptr;
    d->followParameters();

    // A UI may close its window before the first idle call: know that it was there.
    d->seen = windowExists(d->xcb, uint32_t(uintptr_t(d->widget)));
    // The private constructor is out of reach of make_unique, hence the plain new. The timer lives
    // in Impl and stops with the host, so the raw self pointer cannot outlast it.
    std::unique_ptr<LV2UIHost> host(new LV2UIHost(std::move(d)));
    LV2UIHost *self = host.get();
    QObject::connect(&self->d->timer, &QTimer::timeout, [self] { self->idle(); });
    self->d->timer.start(33);
    return host;
}

LV2UIHost::LV2UIHost(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

// The timer and the listener go first, so that neither can call into the UI once cleanup has freed
// its instance.
LV2UIHost::~LV2UIHost()
{
    d->timer.stop();
    if (d->listener)
        AUListenerDispose(d->listener);
    if (d->handle && d->descriptor->cleanup)
        d->descriptor->cleanup(d->handle);
    if (d->xcb)
        xcb_disconnect(d->xcb);
}

unsigned long LV2UIHost::uiWindow() const
{
    return (unsigned long)(uintptr_t(d->widget));
}

bool LV2UIHost::isClosed() const
{
    return d->closed;
}

void LV2UIHost::uiWindowSize(int *width, int *height) const
{
    *width = *height = 0;
    xcb_generic_error_t *error = nullptr;
    xcb_get_geometry_reply_t *r =
        xcb_get_geometry_reply(d->xcb, xcb_get_geometry(d->xcb, uint32_t(uiWindow())), &error);
    std::free(error);
    if (r) {
        *width = r->width;
        *height = r->height;
        std::free(r);
    }
}

// Drives the UI and notices its window going away: the UI closing itself is the editor's close.
void LV2UIHost::idle()
{
    if (d->closed)
        return;
    // A non-zero result is the UI asking to be closed, and its window is not looked for after
    // that.
    if (d->idleInterface && d->idleInterface->idle && d->idleInterface->idle(d->handle) != 0) {
        d->markClosed();
        return;
    }
    bool present = false;
    xcb_generic_error_t *error = nullptr;
    xcb_query_tree_reply_t *tree =
        xcb_query_tree_reply(d->xcb, xcb_query_tree(d->xcb, d->parent), &error);
    std::free(error);
    // No reply means that the parent or the connection is gone, which counts as closed even if the
    // UI's window was never seen.
    if (tree) {
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0, n = xcb_query_tree_children_length(tree); i < n; ++i)
            present = present || children[i] == uint32_t(uiWindow());
        std::free(tree);
    }
    // A window not yet sent by the UI's own connection is not a closed one.
    if (present)
        d->seen = true;
    else if (d->seen || !tree)
        d->markClosed();
}

} // namespace plat
