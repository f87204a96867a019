/*
 * USB device layer over usbfs: device search, string descriptors, bulk
 * transfers on the scanner's fixed endpoints, endpoint maintenance and the
 * variant marker.
 *
 * What is not obvious is how a failed bulk transfer is reported: the layer
 * asks the device for its language list, and only when that fails too is the
 * device taken as gone (-1); otherwise the transfer merely did not complete
 * (0). Bytes moved before the failure are not reported either way.
 */
#include "zarvusb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>


/* Device tree roots, tried in this order; only the first that opens is searched. */
static const char *const usbpath[] = {"/dev/bus/usb", "/proc/bus/usb"};
static const char USB_NUMBER_CHARS[] = "1234567890";

/* ---- one function per usbfs request ---- */

static int usbfs_control(int fd, usb_ctrltransfer *ctrl)
{
    return ioctl(fd, USBDEVFS_CONTROL, ctrl);
}

static int usbfs_bulk(int fd, struct usbdevfs_bulktransfer *bulk)
{
    return ioctl(fd, USBDEVFS_BULK, bulk);
}

static int usbfs_clear_halt(int fd, unsigned int ep)
{
    return ioctl(fd, USBDEVFS_CLEAR_HALT, &ep);
}

static int usbfs_resetep(int fd, unsigned int ep)
{
    return ioctl(fd, USBDEVFS_RESETEP, &ep);
}

static int usbfs_reset(int fd)
{
    return ioctl(fd, USBDEVFS_RESET, nullptr);
}

static int usbfs_claim(int fd, unsigned int ifno)
{
    return ioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifno);
}

static int usbfs_release(int fd, unsigned int ifno)
{
    return ioctl(fd, USBDEVFS_RELEASEINTERFACE, &ifno);
}

static int usbfs_driver_ioctl(int fd, struct usbdevfs_ioctl *command)
{
    return ioctl(fd, USBDEVFS_IOCTL, command);
}

/* ---- device search ---- */

static bool is_numbered(const char *name)
{
    return name[0] != '\0' && strchr(USB_NUMBER_CHARS, name[0]) != nullptr;
}

/* "%s/%s" into a path buffer; a path that does not fit is passed over. */
static bool join_path(char (&out)[ZARV_PATH_LEN], const char *dir, const char *name)
{
    int n = snprintf(out, sizeof(out), "%s/%s", dir, name);
    return n > 0 && n < ZARV_PATH_LEN;
}

static bool descriptor_matches(const usb_device_descriptor *d, unsigned short vid,
                               unsigned short pid, bool compareWithPID)
{
    if (d->idVendor != vid)
        return false;
    return !compareWithPID || d->idProduct == pid;
}

/*
 * Opens one device node and keeps it in the table when it matches. A full
 * table still takes the candidate's descriptor into a local copy only, so a
 * matching device beyond the table is passed over and its handle closed.
 */
static int probe_node(const char *path, unsigned short vid, unsigned short pid,
                      bool compareWithPID, ZARV_USB_DEV *table, int count)
{
    usb_device_descriptor desc;
    memset(&desc, 0, sizeof(desc));
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return count;
    ssize_t n = read(fd, &desc, sizeof(desc));
    if (n < 1 || count >= ZARV_USB_MAX_DEVICES || !descriptor_matches(&desc, vid, pid, compareWithPID)) {
        close(fd);
        return count;
    }
    table[count].fd = fd;
    table[count].dev_des = desc;
    return count + 1;
}

static int scan_bus(const char *busPath, unsigned short vid, unsigned short pid,
                    bool compareWithPID, ZARV_USB_DEV *table, int count)
{
    DIR *bus = opendir(busPath);
    if (bus == nullptr)
        return count;
    char nodePath[ZARV_PATH_LEN];
    struct dirent *entry;
    while ((entry = readdir(bus)) != nullptr) {
        if (!is_numbered(entry->d_name))
            continue;
        if (!join_path(nodePath, busPath, entry->d_name))
            continue;
        count = probe_node(nodePath, vid, pid, compareWithPID, table, count);
    }
    closedir(bus);
    return count;
}

static DIR *open_usb_root(const char **rootPath)
{
    for (const char *path : usbpath) {
        DIR *root = opendir(path);
        if (root != nullptr) {
            *rootPath = path;
            return root;
        }
    }
    return nullptr;
}

int zarv_find_device(short idVendor, short idProduct, ZARV_USB_DEV **dev_des, bool compareWithPID)
{
    if (dev_des == nullptr || *dev_des == nullptr)
        return -1;
    const char *rootPath = nullptr;
    DIR *root = open_usb_root(&rootPath);
    if (root == nullptr)
        return -1;
    /* The IDs are 16-bit unsigned; the short parameters only carry the bits. */
    unsigned short vid = static_cast<unsigned short>(idVendor);
    unsigned short pid = static_cast<unsigned short>(idProduct);
    char busPath[ZARV_PATH_LEN];
    int count = 0;
    struct dirent *entry;
    while ((entry = readdir(root)) != nullptr) {
        if (!is_numbered(entry->d_name))
            continue;
        if (!join_path(busPath, rootPath, entry->d_name))
            continue;
        count = scan_bus(busPath, vid, pid, compareWithPID, *dev_des, count);
    }
    closedir(root);
    return count;
}

/* ---- strings ---- */

USBFindDevRes converToDevRes(int usb_dev, usb_device_descriptor desp)
{
    USBFindDevRes res;
    memset(&res, 0, sizeof(res));
    res.fd = usb_dev;
    res.vid = desp.idVendor;
    res.pid = desp.idProduct;
    /* A string that cannot be read leaves its field empty. */
    if (desp.iManufacturer != 0)
        zarv_get_string_simple(usb_dev, desp.iManufacturer, res.Manufacturer, sizeof(res.Manufacturer));
    if (desp.iProduct != 0)
        zarv_get_string_simple(usb_dev, desp.iProduct, res.Product, sizeof(res.Product));
    if (desp.iSerialNumber != 0)
        zarv_get_string_simple(usb_dev, desp.iSerialNumber, res.SerialNumber, sizeof(res.SerialNumber));
    return res;
}

int zarv_control_msg(int dev, int requesttype, int request, int value, int index, char *bytes,
                     int size, int timeout)
{
    usb_ctrltransfer ctrl;
    ctrl.bRequestType = static_cast<uint8_t>(requesttype);
    ctrl.bRequest = static_cast<uint8_t>(request);
    ctrl.wValue = static_cast<uint16_t>(value);
    ctrl.wIndex = static_cast<uint16_t>(index);
    ctrl.wLength = static_cast<uint16_t>(size);
    ctrl.timeout = static_cast<uint32_t>(timeout);
    ctrl.data = bytes;
    return usbfs_control(dev, &ctrl);
}

int zarv_get_string(int dev, int index, int langid, char *buf, size_t buflen)
{
    return zarv_control_msg(dev, USB_REQTYPE_DEVICE_IN, USB_REQ_GET_DESCRIPTOR,
                            USB_DT_STRING_VALUE + index, langid, buf,
                            static_cast<int>(buflen), ZARV_STRING_TIMEOUT_MS);
}

/*
 * UTF-16LE to text: Latin-1 code units pass through as one byte, anything
 * else becomes "?". A second byte beyond what arrived counts as 0.
 */
static int utf16_to_latin1(const unsigned char *area, int received, char *buf, size_t buflen)
{
    size_t written = 0;
    int length = area[USB_DESC_LENGTH_AT];
    for (int pos = USB_STRING_UNITS_AT; pos < length && written < buflen - 1; pos += 2) {
        unsigned char low = area[pos];
        unsigned char high = pos + 1 < received ? area[pos + 1] : 0;
        buf[written++] = high == 0 ? static_cast<char>(low) : '?';
    }
    buf[written] = '\0';
    return static_cast<int>(written);
}

int zarv_get_string_simple(int dev, int index, char *buf, size_t buflen)
{
    if (buf == nullptr || buflen == 0)
        return ZARV_ERR_INVALID;
    unsigned char area[ZARV_STRING_AREA_LEN];
    memset(area, 0, sizeof(area));
    char *text = reinterpret_cast<char *>(area);
    int n = zarv_get_string(dev, 0, 0, text, ZARV_STRING_REQ_LEN);
    if (n < 0)
        return n;
    if (n < USB_LANGID_LIST_MIN_LEN)
        return ZARV_ERR_MALFORMED;
    int langid = area[USB_STRING_UNITS_AT] + 256 * area[USB_STRING_UNITS_AT + 1];
    n = zarv_get_string(dev, index, langid, text, ZARV_STRING_REQ_LEN);
    if (n < 0)
        return n;
    if (area[USB_DESC_TYPE_AT] != USB_DT_STRING_TYPE)
        return ZARV_ERR_MALFORMED;
    if (n < area[USB_DESC_LENGTH_AT])
        return ZARV_ERR_TRUNCATED;
    return utf16_to_latin1(area, n, buf, buflen);
}

/* ---- bulk transfers ---- */

static bool s_bulkStalled = false; /* the latest bulk transfer met a halted endpoint */

bool zarv_bulk_stalled()
{
    return s_bulkStalled;
}

/* After a failed transfer: -1 when the device answers nothing, else 0. */
static int liveness_probe(int fd)
{
    char probe[ZARV_STRING_AREA_LEN];
    int n = zarv_get_string(fd, 0, 0, probe, sizeof(probe));
    return n < 0 ? n : 0;
}

/*
 * The one bulk worker. Chunked: at most 512 bytes per ioctl and a short IN
 * chunk ends the device's message. Unchunked (KW reads): the whole remainder
 * per ioctl, and short chunks are collected until the size is reached. A chunk
 * that moves nothing without failing ends the transfer in both modes, so a
 * device that keeps answering with nothing cannot hold the caller in a loop.
 */
static int bulk_transfer(int fd, int ep, void *data, int size, int timeout, bool chunked)
{
    if (data == nullptr && size > 0)
        return -1;
    unsigned char *pos = static_cast<unsigned char *>(data);
    struct usbdevfs_bulktransfer bulk;
    bulk.ep = static_cast<unsigned int>(ep);
    bulk.timeout = static_cast<unsigned int>(timeout);
    int done = 0;
    s_bulkStalled = false;
    while (done < size) {
        int chunk = size - done;
        if (chunked && chunk > ZARV_BULK_CHUNK)
            chunk = ZARV_BULK_CHUNK;
        bulk.len = static_cast<unsigned int>(chunk);
        bulk.data = pos + done;
        int n = usbfs_bulk(fd, &bulk);
        if (n < 0) {
            bool halted = errno == EPIPE;
            int probe = liveness_probe(fd);
            s_bulkStalled = halted && probe == 0;
            return probe;
        }
        if (n == 0)
            break;
        if (n > chunk)
            n = chunk;
        done += n;
        if (chunked && static_cast<unsigned int>(ep) == ZARV_EP_IN && n < chunk)
            break;
    }
    return done;
}

int usb_bulk(int fd, int ep, void *data, int size, int timeout)
{
    return bulk_transfer(fd, ep, data, size, timeout, true);
}

int usb_bulk_for_kw(int fd, int ep, void *data, int size, int timeout)
{
    return bulk_transfer(fd, ep, data, size, timeout, false);
}

int zarv_bulk_write(int dev, const void *data, int size, int timeout)
{
    if (dev <= 0 || data == nullptr)
        return -1;
    /* usbfs only reads from an OUT buffer; the worker's pointer is shared with reads. */
    return usb_bulk(dev, ZARV_EP_OUT, const_cast<void *>(data), size, timeout);
}

int zarv_bulk_read(int dev, void *data, int size, int timeout)
{
    if (dev <= 0 || data == nullptr)
        return -1;
    /* The cached flag decides: every caller has just asked CheckIsKW. */
    if (bIsKW)
        return usb_bulk_for_kw(dev, ZARV_EP_IN, data, size, timeout);
    return usb_bulk(dev, ZARV_EP_IN, data, size, timeout);
}

/* ---- endpoints and handles ---- */

int zarv_clear_halt(int dev, unsigned int ep)
{
    return usbfs_clear_halt(dev, ep) == 0 ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR;
}

int zarv_resetep(int dev, unsigned int ep)
{
    return usbfs_resetep(dev, ep) == 0 ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR;
}

/* Device reset for the scanner abort; invalid handles are refused like bulk ones. */
int zarv_reset_device(int dev)
{
    if (dev <= 0)
        return -1;
    return usbfs_reset(dev);
}

int zarv_hold_device(int dev)
{
    if (dev <= 0)
        return ZARV_HOLD_NONE;
    if (flock(dev, LOCK_EX | LOCK_NB) == 0)
        return ZARV_HOLD_TAKEN;
    return errno == EWOULDBLOCK ? ZARV_HOLD_BUSY : ZARV_HOLD_NONE;
}

void zarv_release_device(int dev)
{
    if (dev > 0)
        flock(dev, LOCK_UN);
}

/* A handle from the search is usable at once; usbfs claims on first transfer. */
int zarv_init(int dev)
{
    (void)dev;
    return 0;
}

int zarv_open_device(int dev)
{
    return zarv_init(dev);
}

void zarv_close_device(int dev)
{
    if (dev != 0)
        close(dev);
}

int zarv_claim_interface(int dev)
{
    return usbfs_claim(dev, 0);
}

int zarv_release_interface(int dev)
{
    return usbfs_release(dev, 0);
}

int zarv_detach_driver(int dev)
{
    struct usbdevfs_ioctl command;
    command.ifno = 0;
    command.ioctl_code = static_cast<int>(USBDEVFS_DISCONNECT);
    command.data = nullptr;
    return usbfs_driver_ioctl(dev, &command);
}
