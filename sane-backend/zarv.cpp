/*
 * zarv: a SANE backend for the scanners of the Zarv scan daemon. This file
 * holds the SANE entry points only; the work is done by the devices, the
 * options, the job and the page (backend.h).
 *
 * The backend is a client of the daemon on 127.0.0.1:55200. Every open
 * handle has a connection of its own. A scan is a daemon job: lock the
 * scanner with the settings, start, and follow the record replies; the
 * backend reads each page from its spool file as its bytes are announced
 * and hands the front end raw lines (decoding JPEG pages on the way).
 */
#include <algorithm>
#include <vector>

#include <sane/sane.h>

#include "backend.h"

#define ZARV_EXPORT extern "C" __attribute__((visibility("default")))

using namespace zarv::sane;

namespace {

// The package version, as the build number of the SANE version code (MMmmpp).
constexpr int kBuild = ZARV_SANE_BUILD;

std::vector<Scanner*> g_open;

} // namespace

ZARV_EXPORT SANE_Status sane_zarv_init(SANE_Int* version_code, SANE_Auth_Callback)
{
    initDebug();
    dbg(1, "zarv backend %s, version code %d.%d.%d", ZARV_VERSION, SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR,
        kBuild);
    if (version_code)
        *version_code = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, kBuild);
    loadConfig();
    return SANE_STATUS_GOOD;
}

ZARV_EXPORT void sane_zarv_close(SANE_Handle h);

ZARV_EXPORT void sane_zarv_exit(void)
{
    while (!g_open.empty())
        sane_zarv_close(g_open.back());
    forgetDevices();
    dbg(2, "exit");
}

ZARV_EXPORT SANE_Status sane_zarv_get_devices(const SANE_Device*** device_list, SANE_Bool)
{
    *device_list = listDevices();
    return SANE_STATUS_GOOD;
}

ZARV_EXPORT SANE_Status sane_zarv_open(SANE_String_Const name, SANE_Handle* handle)
{
    std::unique_ptr<Scanner> s;
    SANE_Status st = openScanner(name, s);
    if (st != SANE_STATUS_GOOD)
        return st;
    *handle = s.get();
    g_open.push_back(s.release());
    return SANE_STATUS_GOOD;
}

ZARV_EXPORT void sane_zarv_close(SANE_Handle h)
{
    auto* s = static_cast<Scanner*>(h);
    auto it = std::find(g_open.begin(), g_open.end(), s);
    if (it == g_open.end())
        return;
    g_open.erase(it);
    if (s->cancelPending || s->abortSent)
        finishCancel(*s);
    if (s->job.active)
        abortJob(*s);
    closePage(*s);
    if (s->devfd > 0)
        (void)s->client->closeDevice(s->devfd);
    dbg(2, "close %s", s->name.c_str());
    delete s;
}

ZARV_EXPORT const SANE_Option_Descriptor* sane_zarv_get_option_descriptor(SANE_Handle h, SANE_Int n)
{
    auto* s = static_cast<Scanner*>(h);
    if (n < 0 || n >= NUM_OPTIONS)
        return nullptr;
    return &s->options.desc[n];
}

ZARV_EXPORT SANE_Status sane_zarv_control_option(SANE_Handle h, SANE_Int n, SANE_Action action, void* value,
                                                 SANE_Int* info)
{
    auto* s = static_cast<Scanner*>(h);
    SANE_Status st = controlOption(s->options, n, action, value, info, s->inPage);
    if (st == SANE_STATUS_GOOD && action == SANE_ACTION_SET_VALUE)
        dbg(3, "option %s set", s->options.desc[n].name);
    return st;
}

ZARV_EXPORT SANE_Status sane_zarv_get_parameters(SANE_Handle h, SANE_Parameters* params)
{
    auto* s = static_cast<Scanner*>(h);
    if (!params)
        return SANE_STATUS_INVAL;
    *params = s->inPage ? s->job.params : shapeOf(s->options.values).params;
    dbg(3, "parameters: format %d depth %d %d x %d, %d bytes per line", params->format, params->depth,
        params->pixels_per_line, params->lines, params->bytes_per_line);
    return SANE_STATUS_GOOD;
}

ZARV_EXPORT SANE_Status sane_zarv_start(SANE_Handle h)
{
    auto* s = static_cast<Scanner*>(h);
    if (s->cancelPending || s->abortSent)
        finishCancel(*s);
    if (s->inPage)
        return SANE_STATUS_DEVICE_BUSY;
    return startPage(*s);
}

ZARV_EXPORT SANE_Status sane_zarv_read(SANE_Handle h, SANE_Byte* buf, SANE_Int maxlen, SANE_Int* len)
{
    auto* s = static_cast<Scanner*>(h);
    if (len)
        *len = 0;
    if (!buf || !len || maxlen < 0)
        return SANE_STATUS_INVAL;
    if (s->cancelPending || s->abortSent) {
        finishCancel(*s);
        s->cancelled = true;
    }
    if (s->cancelled)
        return SANE_STATUS_CANCELLED;
    if (!s->inPage)
        return SANE_STATUS_EOF;
    return readPage(*s, buf, maxlen, len); // a cancel during this call is reported by the next one
}

ZARV_EXPORT void sane_zarv_cancel(SANE_Handle h)
{
    auto* s = static_cast<Scanner*>(h);
    // Only what is safe in a signal handler: one send and two flags. The
    // next backend call reads the abort's reply and unlocks.
    if (s->job.active && !s->abortSent && sendAbort(*s))
        s->abortSent = 1;
    if (s->job.active || s->inPage || s->starting)
        s->cancelPending = 1;
}

ZARV_EXPORT SANE_Status sane_zarv_set_io_mode(SANE_Handle, SANE_Bool non_blocking)
{
    return non_blocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

ZARV_EXPORT SANE_Status sane_zarv_get_select_fd(SANE_Handle, SANE_Int*)
{
    return SANE_STATUS_UNSUPPORTED;
}
ZARV_EXPORT SANE_String_Const sane_strstatus(SANE_Status status)
{
    switch (status) {
    case SANE_STATUS_GOOD: return "Success";
    case SANE_STATUS_UNSUPPORTED: return "Operation not supported";
    case SANE_STATUS_CANCELLED: return "Operation was cancelled";
    case SANE_STATUS_DEVICE_BUSY: return "Device busy";
    case SANE_STATUS_INVAL: return "Invalid argument";
    case SANE_STATUS_EOF: return "End of file reached";
    case SANE_STATUS_JAMMED: return "Document feeder jammed";
    case SANE_STATUS_NO_DOCS: return "Document feeder out of documents";
    case SANE_STATUS_COVER_OPEN: return "Scanner cover is open";
    case SANE_STATUS_IO_ERROR: return "Error during device I/O";
    case SANE_STATUS_NO_MEM: return "Out of memory";
    case SANE_STATUS_ACCESS_DENIED: return "Access to resource has been denied";
    default: return "Unknown SANE status code";
    }
}

// The same entry points without the backend's prefix, for loading the
// backend on its own (without the dll backend).
ZARV_EXPORT SANE_Status sane_init(SANE_Int* v, SANE_Auth_Callback a) { return sane_zarv_init(v, a); }
ZARV_EXPORT void sane_exit(void) { sane_zarv_exit(); }
ZARV_EXPORT SANE_Status sane_get_devices(const SANE_Device*** l, SANE_Bool local)
{
    return sane_zarv_get_devices(l, local);
}
ZARV_EXPORT SANE_Status sane_open(SANE_String_Const n, SANE_Handle* h) { return sane_zarv_open(n, h); }
ZARV_EXPORT void sane_close(SANE_Handle h) { sane_zarv_close(h); }
ZARV_EXPORT const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle h, SANE_Int n)
{
    return sane_zarv_get_option_descriptor(h, n);
}
ZARV_EXPORT SANE_Status sane_control_option(SANE_Handle h, SANE_Int n, SANE_Action a, void* v, SANE_Int* i)
{
    return sane_zarv_control_option(h, n, a, v, i);
}
ZARV_EXPORT SANE_Status sane_get_parameters(SANE_Handle h, SANE_Parameters* p)
{
    return sane_zarv_get_parameters(h, p);
}
ZARV_EXPORT SANE_Status sane_start(SANE_Handle h) { return sane_zarv_start(h); }
ZARV_EXPORT SANE_Status sane_read(SANE_Handle h, SANE_Byte* b, SANE_Int m, SANE_Int* l)
{
    return sane_zarv_read(h, b, m, l);
}
ZARV_EXPORT void sane_cancel(SANE_Handle h) { sane_zarv_cancel(h); }
ZARV_EXPORT SANE_Status sane_set_io_mode(SANE_Handle h, SANE_Bool m) { return sane_zarv_set_io_mode(h, m); }
ZARV_EXPORT SANE_Status sane_get_select_fd(SANE_Handle h, SANE_Int* fd) { return sane_zarv_get_select_fd(h, fd); }
