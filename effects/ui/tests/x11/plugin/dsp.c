/* The gain stage of the test plug-ins: out = in x gain x trim, where trim is the last atom:Float
   that reached the events port (1 until one does). */
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <stdlib.h>
#include <string.h>

/* Applies one gain to a block of mono samples, for three plug-ins that share this code and differ
   only in URI. The host takes a descriptor by index, makes an instance, connects its ports and
   then calls run, which reads the gain and events through the stored pointers. The trim is carried
   from one block to the next. */
typedef struct {
    const float *gain, *command, *in;
    float *out;
    const LV2_Atom_Sequence *events;
    LV2_URID floatType;
    float trim;
} Gain;

static LV2_Handle instantiate(const LV2_Descriptor *d, double rate, const char *bundle,
                              const LV2_Feature *const *features)
{
    (void)d, (void)rate, (void)bundle;
    const LV2_URID_Map *map = NULL;
    for (int i = 0; features && features[i]; ++i)
        if (!strcmp(features[i]->URI, LV2_URID__map))
            map = features[i]->data;
    /* Without the map an atom's type can't be recognised, so this refuses before allocating
       anything. */
    if (!map)
        return NULL;
    Gain *g = calloc(1, sizeof(Gain));
    g->floatType = map->map(map->handle, LV2_ATOM__Float);
    /* calloc left 0 here, which would silence the output until an atom came. */
    g->trim = 1.0f;
    return g;
}

static void connect_port(LV2_Handle h, uint32_t port, void *data)
{
    Gain *g = h;
    switch (port) {
    case 0: g->gain = data; break;
    case 1: g->command = data; break;
    case 2: g->in = data; break;
    case 3: g->out = data; break;
    case 4: g->events = data; break;
    }
}

static void run(LV2_Handle h, uint32_t frames)
{
    Gain *g = h;
    if (g->events) {
        /* Time stamps are not looked at: the last matching atom sets the trim for the whole block. */
        LV2_ATOM_SEQUENCE_FOREACH (g->events, ev) {
            if (ev->body.type == g->floatType && ev->body.size == sizeof(float))
                g->trim = ((const LV2_Atom_Float *)&ev->body)->body;
        }
    }
    /* Gain 0.5 with trim 0.25 turns an input of 1 into 0.125. */
    const float k = *g->gain * g->trim;
    for (uint32_t i = 0; i < frames; ++i)
        g->out[i] = g->in[i] * k;
}

static void cleanup(LV2_Handle h) { free(h); }

#define DESCRIPTOR(NAME) \
    {"http://quavix.test/xui/" NAME, instantiate, connect_port, NULL, run, NULL, cleanup, NULL}

static const LV2_Descriptor kDescriptors[] = {DESCRIPTOR("good"), DESCRIPTOR("failing"),
                                              DESCRIPTOR("unknown")};

LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index)
{
    return index < 3 ? &kDescriptors[index] : NULL;
}
