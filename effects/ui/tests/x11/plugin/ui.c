/* Xlib editors of the test plug-ins. The tests drive them through the "command" parameter (port
   1), which a host hands to its UI as port events:
     1  writes gain 0.5            2  asks for 400 x 300        3  asks for 5000 x 4000
     4  destroys its own window    5  sends trim 0.25 as an atom:Float event
     6  asks for 1 x 1
   The window's name shows the last gain the UI heard of ("gain=0.75"). */
#include <lv2/atom/atom.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <X11/Xlib.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Puts a plain X window inside the parent the host supplies, over a display connection of its own,
   and acts on the values the host passes in. Port 0 values end up in the window's name, port 1
   values start a command, and answers go back through the host's write and resize callbacks. Once
   the destroyed flag is set, naming, resizing and cleanup leave the window alone. The host's idle
   calls drain the X event queue. */
typedef struct {
    Display *display;
    Window window;
    int destroyed;
    LV2UI_Write_Function write;
    LV2UI_Controller controller;
    const LV2UI_Resize *resize;
    LV2_URID floatType, eventTransfer;
} UI;

/* The new size is sent to the server before the host's callback runs. Once the window is destroyed
   only the host is told; without the resize feature only the window changes. */
static void askSize(UI *ui, int w, int h)
{
    if (!ui->destroyed)
        XResizeWindow(ui->display, ui->window, (unsigned)w, (unsigned)h);
    XFlush(ui->display);
    if (ui->resize)
        ui->resize->ui_resize(ui->resize->handle, w, h);
}

static LV2UI_Handle instantiate(const LV2UI_Descriptor *d, const char *plugin, const char *bundle,
                                LV2UI_Write_Function write, LV2UI_Controller controller,
                                LV2UI_Widget *widget, const LV2_Feature *const *features)
{
    (void)plugin, (void)bundle;
    /* Fails before a display is opened, so there is nothing to release. */
    if (strstr(d->URI, "/failing#"))
        return NULL;
    Window parent = 0;
    const LV2_URID_Map *map = NULL;
    const LV2UI_Resize *resize = NULL;
    for (int i = 0; features && features[i]; ++i) {
        if (!strcmp(features[i]->URI, LV2_UI__parent))
            parent = (Window)(uintptr_t)features[i]->data;
        else if (!strcmp(features[i]->URI, LV2_URID__map))
            map = features[i]->data;
        else if (!strcmp(features[i]->URI, LV2_UI__resize))
            resize = features[i]->data;
    }
    if (!parent || !map)
        return NULL;
    Display *display = XOpenDisplay(NULL);
    if (!display)
        return NULL;
    UI *ui = calloc(1, sizeof(UI));
    ui->display = display;
    ui->write = write;
    ui->controller = controller;
    ui->resize = resize;
    ui->floatType = map->map(map->handle, LV2_ATOM__Float);
    ui->eventTransfer = map->map(map->handle, LV2_ATOM__eventTransfer);
    ui->window = XCreateSimpleWindow(display, parent, 0, 0, 200, 100, 0, 0, 0x336699);
    XSelectInput(display, ui->window, StructureNotifyMask);
    XStoreName(display, ui->window, "gain=?");
    XMapWindow(display, ui->window);
    /* The host may use the window's ID over another connection, so the server must have created
       the window before the ID is handed out. */
    XSync(display, False);
    *widget = (LV2UI_Widget)(uintptr_t)ui->window;
    askSize(ui, 1, 1); /* not a size yet: hosts ignore it */
    askSize(ui, 200, 100);
    return ui;
}

static void cleanup(LV2UI_Handle h)
{
    UI *ui = h;
    if (!ui->destroyed)
        XDestroyWindow(ui->display, ui->window);
    XCloseDisplay(ui->display);
    free(ui);
}

static void port_event(LV2UI_Handle h, uint32_t port, uint32_t size, uint32_t format, const void *buffer)
{
    UI *ui = h;
    /* Format 0 is a plain float; anything else is dropped before the buffer is read. */
    if (format != 0 || size != sizeof(float))
        return;
    const float value = *(const float *)buffer;
    if (port == 0 && !ui->destroyed) {
        char name[64];
        snprintf(name, sizeof name, "gain=%g", value);
        XStoreName(ui->display, ui->window, name);
        XFlush(ui->display);
        return;
    }
    if (port != 1)
        return;
    /* The fraction is cut off, so 2.9 acts as 2; 0 and unlisted numbers do nothing. */
    switch ((int)value) {
    case 1: {
        const float half = 0.5f;
        ui->write(ui->controller, 0, sizeof half, 0, &half);
        break;
    }
    case 2: askSize(ui, 400, 300); break;
    case 3: askSize(ui, 5000, 4000); break;
    case 4:
        if (!ui->destroyed) {
            XDestroyWindow(ui->display, ui->window);
            XSync(ui->display, False);
            /* Keeps cleanup from destroying the window a second time, which would be an X error,
               and makes a repeated 4 do nothing. */
            ui->destroyed = 1;
        }
        break;
    case 5: {
        /* The atom's size field counts just the 4-byte body, while the write passes header and
           body, 12 bytes. */
        const LV2_Atom_Float trim = {{sizeof(float), ui->floatType}, 0.25f};
        ui->write(ui->controller, 4, sizeof trim, ui->eventTransfer, &trim);
        break;
    }
    case 6: askSize(ui, 1, 1); break;
    }
}

static int idle(LV2UI_Handle h)
{
    UI *ui = h;
    /* XNextEvent blocks on an empty queue, hence the check first. The events are read only to
       discard them. */
    while (XPending(ui->display)) {
        XEvent e;
        XNextEvent(ui->display, &e);
    }
    return 0;
}

static const void *extension_data(const char *uri)
{
    /* Static because the host uses the pointer after this call has returned. */
    static const LV2UI_Idle_Interface idleInterface = {idle};
    return strcmp(uri, LV2_UI__idleInterface) ? NULL : &idleInterface;
}

#define DESCRIPTOR(NAME) \
    {"http://quavix.test/xui/" NAME "#ui", instantiate, cleanup, port_event, extension_data}

static const LV2UI_Descriptor kDescriptors[] = {DESCRIPTOR("good"), DESCRIPTOR("failing"),
                                                DESCRIPTOR("unknown")};

LV2_SYMBOL_EXPORT const LV2UI_Descriptor *lv2ui_descriptor(uint32_t index)
{
    return index < 3 ? &kDescriptors[index] : NULL;
}
