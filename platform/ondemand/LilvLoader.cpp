// lilv (LV2 effects: the catalogue, their instances and editors) and the RDF libraries it brings in
// (serd, sord, sratom), opened at the first look at the installed plug-ins.
#include "OnDemand.h"

// lilv's header declares its functions exported, which would win over the forwarders' hidden
// visibility (a conflict that clang rejects): it is read with that declaration turned hidden, its
// own includes first so that theirs stay as they are.
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
// The macro throws its argument away: visibility("default") in lilv.h becomes
// visibility("hidden"), which agrees with what QV_ONDEMAND_EXPORT puts on the forwarders. The name
// inside the replacement is not expanded again, so the macro does not recurse. The headers
// included above are skipped by their own guards when lilv.h asks for them again. If lilv.h comes
// to include another header, add it above this line too, or that header's exported functions would
// be declared hidden here and could not be linked from their shared library. The #undef ends the
// effect right after lilv.h.
#define visibility(kind) visibility("hidden")
#include <lilv/lilv.h>
#undef visibility

// return type, name, parameters, arguments
#define QV_LILV_FUNCTIONS(X) \
    X(char *, lilv_file_uri_parse, (const char *uri, char **hostname), (uri, hostname)) \
    X(void, lilv_free, (void *ptr), (ptr)) \
    X(void, lilv_instance_free, (LilvInstance *instance), (instance)) \
    X(LilvNode *, lilv_new_uri, (LilvWorld *world, const char *uri), (world, uri)) \
    X(int, lilv_node_as_int, (const LilvNode *value), (value)) \
    X(const char *, lilv_node_as_string, (const LilvNode *value), (value)) \
    X(const char *, lilv_node_as_uri, (const LilvNode *value), (value)) \
    X(LilvNode *, lilv_node_duplicate, (const LilvNode *val), (val)) \
    X(bool, lilv_node_equals, (const LilvNode *value, const LilvNode *other), (value, other)) \
    X(void, lilv_node_free, (LilvNode *val), (val)) \
    X(bool, lilv_node_is_int, (const LilvNode *value), (value)) \
    X(bool, lilv_node_is_uri, (const LilvNode *value), (value)) \
    X(LilvIter *, lilv_nodes_begin, (const LilvNodes *collection), (collection)) \
    X(void, lilv_nodes_free, (LilvNodes *collection), (collection)) \
    X(const LilvNode *, lilv_nodes_get, (const LilvNodes *collection, LilvIter *i), (collection, i)) \
    X(LilvNode *, lilv_nodes_get_first, (const LilvNodes *collection), (collection)) \
    X(bool, lilv_nodes_is_end, (const LilvNodes *collection, LilvIter *i), (collection, i)) \
    X(LilvIter *, lilv_nodes_next, (const LilvNodes *collection, LilvIter *i), (collection, i)) \
    X(unsigned, lilv_nodes_size, (const LilvNodes *collection), (collection)) \
    X(const LilvNode *, lilv_plugin_class_get_uri, (const LilvPluginClass *plugin_class), (plugin_class)) \
    X(LilvNode *, lilv_plugin_get_author_name, (const LilvPlugin *plugin), (plugin)) \
    X(const LilvNode *, lilv_plugin_get_bundle_uri, (const LilvPlugin *plugin), (plugin)) \
    X(const LilvPluginClass *, lilv_plugin_get_class, (const LilvPlugin *plugin), (plugin)) \
    X(LilvNode *, lilv_plugin_get_name, (const LilvPlugin *plugin), (plugin)) \
    X(uint32_t, lilv_plugin_get_num_ports, (const LilvPlugin *plugin), (plugin)) \
    X(const LilvPort *, lilv_plugin_get_port_by_index, (const LilvPlugin *plugin, uint32_t index), (plugin, index)) \
    X(void, lilv_plugin_get_port_ranges_float, (const LilvPlugin *plugin, float *min_values, float *max_values, float *def_values), (plugin, min_values, max_values, def_values)) \
    X(LilvNodes *, lilv_plugin_get_related, (const LilvPlugin *plugin, const LilvNode *type), (plugin, type)) \
    X(LilvNodes *, lilv_plugin_get_required_features, (const LilvPlugin *plugin), (plugin)) \
    X(LilvUIs *, lilv_plugin_get_uis, (const LilvPlugin *plugin), (plugin)) \
    X(const LilvNode *, lilv_plugin_get_uri, (const LilvPlugin *plugin), (plugin)) \
    X(LilvNodes *, lilv_plugin_get_value, (const LilvPlugin *plugin, const LilvNode *predicate), (plugin, predicate)) \
    X(bool, lilv_plugin_has_extension_data, (const LilvPlugin *plugin, const LilvNode *uri), (plugin, uri)) \
    X(LilvInstance *, lilv_plugin_instantiate, (const LilvPlugin *plugin, double sample_rate, const LV2_Feature *const *features), (plugin, sample_rate, features)) \
    X(bool, lilv_plugin_verify, (const LilvPlugin *plugin), (plugin)) \
    X(LilvIter *, lilv_plugins_begin, (const LilvPlugins *collection), (collection)) \
    X(const LilvPlugin *, lilv_plugins_get, (const LilvPlugins *collection, LilvIter *i), (collection, i)) \
    X(const LilvPlugin *, lilv_plugins_get_by_uri, (const LilvPlugins *plugins, const LilvNode *uri), (plugins, uri)) \
    X(bool, lilv_plugins_is_end, (const LilvPlugins *collection, LilvIter *i), (collection, i)) \
    X(LilvIter *, lilv_plugins_next, (const LilvPlugins *collection, LilvIter *i), (collection, i)) \
    X(LilvNode *, lilv_port_get_name, (const LilvPlugin *plugin, const LilvPort *port), (plugin, port)) \
    X(const LilvNode *, lilv_port_get_symbol, (const LilvPlugin *plugin, const LilvPort *port), (plugin, port)) \
    X(LilvNodes *, lilv_port_get_value, (const LilvPlugin *plugin, const LilvPort *port, const LilvNode *predicate), (plugin, port, predicate)) \
    X(bool, lilv_port_has_property, (const LilvPlugin *plugin, const LilvPort *port, const LilvNode *property), (plugin, port, property)) \
    X(bool, lilv_port_is_a, (const LilvPlugin *plugin, const LilvPort *port, const LilvNode *port_class), (plugin, port, port_class)) \
    X(bool, lilv_port_supports_event, (const LilvPlugin *plugin, const LilvPort *port, const LilvNode *event_type), (plugin, port, event_type)) \
    X(void, lilv_state_free, (LilvState *state), (state)) \
    X(const LilvNode *, lilv_state_get_plugin_uri, (const LilvState *state), (state)) \
    X(LilvState *, lilv_state_new_from_world, (LilvWorld *world, LV2_URID_Map *map, const LilvNode *node), (world, map, node)) \
    X(void, lilv_state_restore, (const LilvState *state, LilvInstance *instance, LilvSetPortValueFunc set_value, void *user_data, uint32_t flags, const LV2_Feature *const *features), (state, instance, set_value, user_data, flags, features)) \
    X(const LilvNode *, lilv_ui_get_binary_uri, (const LilvUI *ui), (ui)) \
    X(const LilvNode *, lilv_ui_get_bundle_uri, (const LilvUI *ui), (ui)) \
    X(const LilvNode *, lilv_ui_get_uri, (const LilvUI *ui), (ui)) \
    X(bool, lilv_ui_is_a, (const LilvUI *ui, const LilvNode *class_uri), (ui, class_uri)) \
    X(LilvIter *, lilv_uis_begin, (const LilvUIs *collection), (collection)) \
    X(void, lilv_uis_free, (LilvUIs *collection), (collection)) \
    X(const LilvUI *, lilv_uis_get, (const LilvUIs *collection, LilvIter *i), (collection, i)) \
    X(bool, lilv_uis_is_end, (const LilvUIs *collection, LilvIter *i), (collection, i)) \
    X(LilvIter *, lilv_uis_next, (const LilvUIs *collection, LilvIter *i), (collection, i)) \
    X(LilvNodes *, lilv_world_find_nodes, (LilvWorld *world, const LilvNode *subject, const LilvNode *predicate, const LilvNode *object), (world, subject, predicate, object)) \
    X(void, lilv_world_free, (LilvWorld *world), (world)) \
    X(const LilvPlugins *, lilv_world_get_all_plugins, (const LilvWorld *world), (world)) \
    X(void, lilv_world_load_all, (LilvWorld *world), (world)) \
    X(void, lilv_world_load_bundle, (LilvWorld *world, const LilvNode *bundle_uri), (world, bundle_uri)) \
    X(int, lilv_world_load_resource, (LilvWorld *world, const LilvNode *resource), (world, resource)) \
    X(LilvWorld *, lilv_world_new, (void), ())

// Only functions that lilv exports need a row. The inline helpers in lilv.h, such as
// lilv_instance_run and lilv_instance_connect_port, call through the plug-in's own descriptor and
// never reach this table. Walking a collection makes several forwarded calls per element (is_end,
// get, next); after the first call each costs a check that the table is filled and one indirect
// call. Rows returning void use the same forwarder text as the others, since C++ lets a void
// function return a void expression. Nodes, iterators and callbacks pass through as bare pointers,
// so lilv's ownership rules hold unchanged for the callers.
QV_ONDEMAND_LIBRARY(QV_LILV_FUNCTIONS, QV_LIBLILV_SONAME)
