/*
 * Asks the PulseAudio server for the default sink's name and for the front left and right channels
 * of a named sink. Each question goes through one helper that opens a private main loop and
 * connection, issues a single operation, waits about five seconds at most and tears everything
 * down. The callbacks run inside that loop on the calling thread and fill a struct on the caller's
 * stack, so they need no lock but must not run after the helper returns.
 */
#include "CaptureDevices.h"

#include <pulse/pulseaudio.h>

#include <functional>

namespace plat {

namespace {

// Runs one query on a private connection; `start` issues the operation, whose callbacks set done.
bool runQuery(const std::function<pa_operation *(pa_context *, bool *done)> &start)
{
    pa_mainloop *loop = pa_mainloop_new();
    if (!loop)
        return false;
    pa_context *ctx = pa_context_new(pa_mainloop_get_api(loop), "Quavix Studio device query");
    bool ok = false;
    // A mere question should not start a sound server, hence the no-autospawn flag.
    if (ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        // One deadline covers both connecting and the query.
        const pa_usec_t deadline = pa_rtclock_now() + 5 * PA_USEC_PER_SEC;
        bool done = false;
        pa_operation *op = nullptr;
        while (pa_rtclock_now() < deadline) {
            pa_context_state_t s = pa_context_get_state(ctx);
            if (!PA_CONTEXT_IS_GOOD(s))
                break;
            // The operation can be issued only once the context is ready, and the null test keeps
            // it to one.
            if (s == PA_CONTEXT_READY && !op) {
                op = start(ctx, &done);
                if (!op)
                    break;
            }
            // An operation also leaves the running state when it is cancelled, so success depends
            // on the callback having set done.
            if (op && pa_operation_get_state(op) != PA_OPERATION_RUNNING) {
                ok = done;
                break;
            }
            if (pa_mainloop_iterate(loop, 0, nullptr) < 0)
                break;
            // Waits at most 50000 microseconds, so the deadline is checked again even when the
            // server stays silent.
            pa_mainloop_prepare(loop, 50000);
            pa_mainloop_poll(loop);
            pa_mainloop_dispatch(loop);
        }
        if (op) {
            // Cancelling keeps a late answer from reaching the callback and the caller's struct.
            pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        pa_context_disconnect(ctx);
    }
    if (ctx)
        pa_context_unref(ctx);
    // The context works through the loop's API, so the loop goes last.
    pa_mainloop_free(loop);
    return ok;
}

} // namespace

QStringList captureDefaultOutputDeviceUIDs()
{
    struct Q {
        QStringList uids;
        bool *done = nullptr;
    } q;
    runQuery([&](pa_context *ctx, bool *done) {
        q.done = done;
        // The library takes a plain function pointer, so the lambda captures nothing and gets its
        // state through p.
        auto cb = [](pa_context *, const pa_server_info *i, void *p) {
            auto *query = static_cast<Q *>(p);
            if (i && i->default_sink_name && *i->default_sink_name)
                query->uids.append(QString::fromUtf8(i->default_sink_name));
            *query->done = true;
        };
        return pa_context_get_server_info(ctx, cb, &q);
    });
    // A failed query leaves the list empty, so its result needs no separate check.
    return q.uids;
}

bool captureOutputDeviceStereoChannels(const QString &uid, int *left, int *right)
{
    struct Q {
        int left = 0, right = 0;
        bool *done = nullptr;
    } q;
    const QByteArray name = uid.toUtf8();
    bool ok = runQuery([&](pa_context *ctx, bool *done) {
        q.done = done;
        auto cb = [](pa_context *, const pa_sink_info *i, int eol, void *p) {
            auto *query = static_cast<Q *>(p);
            // The end marker comes in a call of its own, negative on error. An unknown sink thus
            // completes the query with both channels still 0.
            if (eol) {
                *query->done = true;
                return;
            }
            if (!i)
                return;
            // The first match wins: a map of front left, front right gives 1 and 2, while a mono
            // map leaves both at 0 and the function returns false.
            for (int c = 0; c < i->channel_map.channels; ++c) {
                if (i->channel_map.map[c] == PA_CHANNEL_POSITION_FRONT_LEFT && !query->left)
                    query->left = c + 1;
                if (i->channel_map.map[c] == PA_CHANNEL_POSITION_FRONT_RIGHT && !query->right)
                    query->right = c + 1;
            }
        };
        return pa_context_get_sink_info_by_name(ctx, name.constData(), cb, &q);
    });
    if (!ok || !q.left || !q.right)
        return false;
    *left = q.left;
    *right = q.right;
    return true;
}

} // namespace plat
