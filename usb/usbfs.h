/*
 * The usbfs kernel interface in one place: request numbers and the kernel
 * records they carry, plus the layer's own declarations of the records it
 * builds itself.
 *
 * Keep this header in step with <linux/usbdevice_fs.h>: the request numbers
 * come from there, and the layer's own control-transfer record is pinned
 * against the kernel's so a change in the kernel header fails the build.
 */
#ifndef ZARV_USBFS_H
#define ZARV_USBFS_H

#include <cstddef>
#include <cstdint>

#include <sys/ioctl.h>

/* Request numbers and kernel records; the layer uses the kernel names as they are. */
#include <linux/usbdevice_fs.h>

#if defined(__LP64__)
/* The request numbers of a 64-bit target; a changed kernel header shows here. */
static_assert(USBDEVFS_CONTROL == 0xC0185500UL, "USBDEVFS_CONTROL");
static_assert(USBDEVFS_BULK == 0xC0185502UL, "USBDEVFS_BULK");
static_assert(USBDEVFS_RESETEP == 0x80045503UL, "USBDEVFS_RESETEP");
static_assert(USBDEVFS_CLAIMINTERFACE == 0x8004550FUL, "USBDEVFS_CLAIMINTERFACE");
static_assert(USBDEVFS_RELEASEINTERFACE == 0x80045510UL, "USBDEVFS_RELEASEINTERFACE");
static_assert(USBDEVFS_IOCTL == 0xC0105512UL, "USBDEVFS_IOCTL");
static_assert(USBDEVFS_RESET == 0x00005514UL, "USBDEVFS_RESET");
static_assert(USBDEVFS_CLEAR_HALT == 0x80045515UL, "USBDEVFS_CLEAR_HALT");
static_assert(USBDEVFS_DISCONNECT == 0x00005516UL, "USBDEVFS_DISCONNECT");
static_assert(sizeof(struct usbdevfs_bulktransfer) == 24, "bulk record");
static_assert(sizeof(struct usbdevfs_ioctl) == 16, "ioctl record");
#endif

/*
 * Control transfer record handed to USBDEVFS_CONTROL. Declared here so the
 * layer fills its own type; it must stay byte-identical to the kernel's
 * struct usbdevfs_ctrltransfer.
 */
typedef struct {
    uint8_t bRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    uint32_t timeout; /* milliseconds */
    void *data;
} usb_ctrltransfer;

static_assert(sizeof(usb_ctrltransfer) == sizeof(struct usbdevfs_ctrltransfer), "ctrl size");
static_assert(offsetof(usb_ctrltransfer, bRequest) == offsetof(struct usbdevfs_ctrltransfer, bRequest), "bRequest");
static_assert(offsetof(usb_ctrltransfer, wValue) == offsetof(struct usbdevfs_ctrltransfer, wValue), "wValue");
static_assert(offsetof(usb_ctrltransfer, wIndex) == offsetof(struct usbdevfs_ctrltransfer, wIndex), "wIndex");
static_assert(offsetof(usb_ctrltransfer, wLength) == offsetof(struct usbdevfs_ctrltransfer, wLength), "wLength");
static_assert(offsetof(usb_ctrltransfer, timeout) == offsetof(struct usbdevfs_ctrltransfer, timeout), "timeout");
static_assert(offsetof(usb_ctrltransfer, data) == offsetof(struct usbdevfs_ctrltransfer, data), "data");

/* The records used as the kernel declares them. */
static_assert(offsetof(struct usbdevfs_bulktransfer, len) == 4, "bulk len");
static_assert(offsetof(struct usbdevfs_bulktransfer, timeout) == 8, "bulk timeout");
static_assert(offsetof(struct usbdevfs_ioctl, ioctl_code) == 4, "ioctl code");

/*
 * The standard 18-byte USB device descriptor, exactly as the first 18 bytes
 * of a usbfs device node hold it (little-endian, no padding). Its name is the
 * one <linux/usb/ch9.h> gives its own record, so the two headers are not
 * included together.
 */
typedef struct __attribute__((packed)) {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
} usb_device_descriptor;

constexpr size_t USB_DEVICE_DESCRIPTOR_LEN = 18;
static_assert(sizeof(usb_device_descriptor) == USB_DEVICE_DESCRIPTOR_LEN, "device descriptor");
static_assert(offsetof(usb_device_descriptor, idVendor) == 8, "idVendor");
static_assert(offsetof(usb_device_descriptor, idProduct) == 10, "idProduct");
static_assert(offsetof(usb_device_descriptor, iManufacturer) == 14, "iManufacturer");
static_assert(offsetof(usb_device_descriptor, iSerialNumber) == 16, "iSerialNumber");

#endif
