// GObject, which only the keyring and the address book call (to check and release the objects
// they are handed), opened with the first of them. GLib itself stays linked: Qt's event loop
// brings it in at start anyway.
#include "OnDemand.h"

#include <glib-object.h>

// return type, name, parameters, arguments
#define QV_GOBJECT_FUNCTIONS(X) \
    X(void, g_object_unref, (gpointer object), (object)) \
    X(GTypeInstance *, g_type_check_instance_cast, (GTypeInstance *instance, GType iface_type), (instance, iface_type))

QV_ONDEMAND_LIBRARY(QV_GOBJECT_FUNCTIONS, QV_LIBGOBJECT_SONAME)
