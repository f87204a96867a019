/*
 * Which device handles of this connection hold their device: one client at
 * a time on a USB scanner. A handle takes hold with a lock or a start and
 * keeps it until its unlock, its close (or reopen), or the end of the
 * connection; every other scanner command holds the device for its own
 * exchange only, so a second client can never slip a request in between.
 * While another handle holds the device, a command answers busy at once and
 * the device hears nothing of it.
 *
 * The hold is the USB layer's lock on the handle's open file description,
 * so a job's data process, which shares the handle, keeps the device held
 * after a close until the job is over, and a process that dies lets go. This
 * table only remembers which holds are kept beyond one command.
 */
#include "daemonHelper.h"
#include "zarvusb.h"

static int s_held[ZARV_MAX_HELD_DEVICES];
static int s_heldCount = 0;

static int heldSlot(int devfd)
{
    for (int i = 0; i < s_heldCount; i++)
        if (s_held[i] == devfd)
            return i;
    return -1;
}

static void forget(int devfd)
{
    int i = heldSlot(devfd);
    if (i >= 0)
        s_held[i] = s_held[--s_heldCount];
}

ZarvDeviceAccess zarvAccessDevice(int devfd)
{
    if (heldSlot(devfd) >= 0)
        return ZARV_DEVICE_HELD;
    switch (zarv_hold_device(devfd)) {
    case ZARV_HOLD_TAKEN:
        return ZARV_DEVICE_TAKEN;
    case ZARV_HOLD_BUSY:
        return ZARV_DEVICE_BUSY;
    default:
        return ZARV_DEVICE_UNHELD; /* no open handle: the command fails on its own, as ever */
    }
}

void zarvFinishAccess(int devfd, ZarvDeviceAccess access, bool keep)
{
    if (access != ZARV_DEVICE_TAKEN)
        return;
    if (keep && s_heldCount < ZARV_MAX_HELD_DEVICES) {
        s_held[s_heldCount++] = devfd;
        return;
    }
    zarv_release_device(devfd);
}

void zarvReleaseDevice(int devfd)
{
    forget(devfd);
    zarv_release_device(devfd);
}

void zarvForgetDevice(int devfd)
{
    forget(devfd);
}
