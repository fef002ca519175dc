// libudev (the device observer and the radio receivers' hotplug monitor), opened when devices are first
// looked for.
#include "OnDemand.h"

#include <libudev.h>

// return type, name, parameters, arguments
#define QV_UDEV_FUNCTIONS(X) \
    X(const char *, udev_device_get_action, (struct udev_device *udev_device), (udev_device)) \
    X(const char *, udev_device_get_devnode, (struct udev_device *udev_device), (udev_device)) \
    X(const char *, udev_device_get_devtype, (struct udev_device *udev_device), (udev_device)) \
    X(struct udev_device *, udev_device_get_parent_with_subsystem_devtype, (struct udev_device *udev_device, const char *subsystem, const char *devtype), (udev_device, subsystem, devtype)) \
    X(const char *, udev_device_get_property_value, (struct udev_device *udev_device, const char *key), (udev_device, key)) \
    X(const char *, udev_device_get_sysattr_value, (struct udev_device *udev_device, const char *sysattr), (udev_device, sysattr)) \
    X(const char *, udev_device_get_syspath, (struct udev_device *udev_device), (udev_device)) \
    X(struct udev_device *, udev_device_new_from_syspath, (struct udev *udev, const char *syspath), (udev, syspath)) \
    X(struct udev_device *, udev_device_unref, (struct udev_device *udev_device), (udev_device)) \
    X(int, udev_enumerate_add_match_subsystem, (struct udev_enumerate *udev_enumerate, const char *subsystem), (udev_enumerate, subsystem)) \
    X(struct udev_list_entry *, udev_enumerate_get_list_entry, (struct udev_enumerate *udev_enumerate), (udev_enumerate)) \
    X(struct udev_enumerate *, udev_enumerate_new, (struct udev *udev), (udev)) \
    X(int, udev_enumerate_scan_devices, (struct udev_enumerate *udev_enumerate), (udev_enumerate)) \
    X(struct udev_enumerate *, udev_enumerate_unref, (struct udev_enumerate *udev_enumerate), (udev_enumerate)) \
    X(const char *, udev_list_entry_get_name, (struct udev_list_entry *list_entry), (list_entry)) \
    X(struct udev_list_entry *, udev_list_entry_get_next, (struct udev_list_entry *list_entry), (list_entry)) \
    X(int, udev_monitor_enable_receiving, (struct udev_monitor *udev_monitor), (udev_monitor)) \
    X(int, udev_monitor_filter_add_match_subsystem_devtype, (struct udev_monitor *udev_monitor, const char *subsystem, const char *devtype), (udev_monitor, subsystem, devtype)) \
    X(int, udev_monitor_get_fd, (struct udev_monitor *udev_monitor), (udev_monitor)) \
    X(struct udev_monitor *, udev_monitor_new_from_netlink, (struct udev *udev, const char *name), (udev, name)) \
    X(struct udev_device *, udev_monitor_receive_device, (struct udev_monitor *udev_monitor), (udev_monitor)) \
    X(struct udev_monitor *, udev_monitor_unref, (struct udev_monitor *udev_monitor), (udev_monitor)) \
    X(struct udev *, udev_new, (void), ()) \
    X(struct udev *, udev_unref, (struct udev *udev), (udev))

// Each row of the table above hands X four arguments: return type, name, parameter list and
// argument list. The two lists sit in parentheses because commas inside parentheses do not split
// macro arguments, so the three-parameter row of udev_device_get_parent_with_subsystem_devtype
// still counts as four. Both lists are spelled out since one cannot serve as the other: udev_new
// takes (void) but is called with (). A row must agree with the prototype in libudev.h, with the
// names in the same order in both lists. The table's name is passed without parentheses, so it is
// not expanded at this point.
QV_ONDEMAND_LIBRARY(QV_UDEV_FUNCTIONS, QV_LIBUDEV_SONAME)
