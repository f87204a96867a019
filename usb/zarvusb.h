/*
 * USB device layer: finding scanners under the usbfs roots, their
 * identification strings, control and bulk transfers on the fixed endpoints,
 * endpoint maintenance, and the switch between the two device variants.
 *
 * A device handle is the descriptor of an open usbfs node; every transfer is
 * an ioctl on it. What the functions return, by family:
 *
 * - Bulk transfers (zarv_bulk_read/write, usb_bulk, usb_bulk_for_kw): bytes
 *   moved; 0 when the transfer failed but the device still answers a string
 *   request (time-out, stall); -1 when it answers nothing (unplugged) or the
 *   handle is invalid.
 * - The search (zarv_find_device): devices stored in the table, or -1 when no
 *   usbfs root exists or no table was given.
 * - String reads: zarv_get_string the bytes of the descriptor read, and
 *   zarv_get_string_simple the length of the text it stored; -1 when the
 *   ioctl fails, one of ZARV_ERR_* (negated errno values) for an answer that
 *   is not a usable string descriptor or a buffer without room.
 * - Endpoint maintenance (zarv_clear_halt, zarv_resetep): a SANE_Status.
 * - The rest (control transfers, reset, claim, release, driver switch, init):
 *   the ioctl's own result, >= 0 on success and -1 on failure; the hold of a
 *   device answers one of ZARV_HOLD_*.
 */
#ifndef ZARV_ZARVUSB_H
#define ZARV_ZARVUSB_H

#include <cstddef>

#include "commDef.h"
#include "usbfs.h"
#include "zarvvariant.h"

/* One device found by a search. */
typedef struct {
    int fd;                         /* open device handle */
    usb_device_descriptor dev_des;  /* descriptor read from the node */
} ZARV_USB_DEV;

constexpr int ZARV_USB_MAX_DEVICES = 64; /* entries of one search's device table */
static_assert(sizeof(ZARV_USB_DEV) * ZARV_USB_MAX_DEVICES == 1536, "device table");

/* Fixed bulk endpoints of the scanner. */
constexpr unsigned int ZARV_EP_OUT = 0x02;
constexpr unsigned int ZARV_EP_IN = 0x82;

constexpr int ZARV_BULK_CHUNK = 512;          /* bytes per bulk ioctl outside the KW variant */
constexpr int ZARV_PATH_LEN = 4096;           /* bus directory and device node paths */
constexpr int ZARV_STRING_AREA_LEN = 256;     /* string descriptor area */
constexpr int ZARV_STRING_REQ_LEN = 255;      /* bytes asked for per string read */
constexpr int ZARV_STRING_TIMEOUT_MS = 1000;

/* GET_DESCRIPTOR(string), device to host, standard, device. */
constexpr int USB_REQTYPE_DEVICE_IN = 0x80;
constexpr int USB_REQ_GET_DESCRIPTOR = 6;
constexpr int USB_DT_STRING_VALUE = 0x0300;
constexpr unsigned char USB_DT_STRING_TYPE = 3;

/* Byte offsets in a string descriptor: its length, its type, then UTF-16LE
 * code units (in descriptor 0: language IDs, the first one at 2 and 3). */
constexpr int USB_DESC_LENGTH_AT = 0;
constexpr int USB_DESC_TYPE_AT = 1;
constexpr int USB_STRING_UNITS_AT = 2;
constexpr int USB_LANGID_LIST_MIN_LEN = 4; /* header and one language ID */

/* Negated errno values of a malformed string answer. */
constexpr int ZARV_ERR_MALFORMED = -5;  /* -EIO */
constexpr int ZARV_ERR_TRUNCATED = -27; /* -EFBIG */
constexpr int ZARV_ERR_INVALID = -22;   /* -EINVAL: no room for the text */


int zarv_find_device(short idVendor, short idProduct, ZARV_USB_DEV **dev_des, bool compareWithPID);
USBFindDevRes converToDevRes(int usb_dev, usb_device_descriptor desp);
int zarv_get_string_simple(int dev, int index, char *buf, size_t buflen);
int zarv_get_string(int dev, int index, int langid, char *buf, size_t buflen);
int zarv_control_msg(int dev, int requesttype, int request, int value, int index, char *bytes,
                     int size, int timeout);

int zarv_bulk_write(int dev, const void *data, int size, int timeout);
int zarv_bulk_read(int dev, void *data, int size, int timeout);
int usb_bulk(int fd, int ep, void *data, int size, int timeout);
int usb_bulk_for_kw(int fd, int ep, void *data, int size, int timeout);

/* Whether the latest bulk transfer of this process failed on a halted
 * endpoint while the device still answered (a transfer result of 0). */
bool zarv_bulk_stalled();

int zarv_clear_halt(int dev, unsigned int ep);
int zarv_resetep(int dev, unsigned int ep);
int zarv_reset_device(int dev);

/*
 * One handle at a time on a device: an exclusive advisory lock on the open
 * node (flock), which belongs to the handle's open file description, so a
 * forked process that shares the handle shares the hold, and a process that
 * dies frees it. zarv_hold_device never waits.
 */
constexpr int ZARV_HOLD_TAKEN = 0;    /* this handle holds the device (it may already have) */
constexpr int ZARV_HOLD_BUSY = 1;     /* another handle holds it */
constexpr int ZARV_HOLD_NONE = -1;    /* no hold to be had: no open handle, or no lock support */
int zarv_hold_device(int dev);
void zarv_release_device(int dev);

int zarv_init(int dev);
int zarv_open_device(int dev);
void zarv_close_device(int dev);
int zarv_claim_interface(int dev);
int zarv_release_interface(int dev);
int zarv_detach_driver(int dev);

#endif
