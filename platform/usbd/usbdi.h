// USB host library of the head unit (usbd_*): the calls the Android Auto and CarPlay programs
// make.
//
// This build's back end is a virtual USB bus: the bus simulator (sim/usb) listens on the UNIX
// socket "$SIM_DIR/usb-bus.sock" and plays the host controller and the devices on the bus. The
// library keeps one connection per usbd_connect and runs the insertion, removal and completion
// callbacks on its own thread, as the head unit's library does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Versions a client asks for in usbd_connect.
#define USB_VERSION 0x110
#define USBD_VERSION 0x101

// Wildcard of the identity filter.
#define USBD_CONNECT_WILDCARD 0xFFFFFFFFu

// URB direction and transfer flags.
#define URB_DIR_IN 0x01u
#define URB_DIR_OUT 0x02u
#define URB_DIR_NONE 0x03u
#define URB_SHORT_XFER_OK 0x04u

// URB status: the top byte is the class, the low bits say what happened.
#define USBD_STATUS_CMP 0x01000000u      // completed
#define USBD_STATUS_CMP_ERR 0x02000000u  // completed with an error
#define USBD_STATUS_CLASS_MASK 0xFF000000u
#define USBD_STATUS_STALL 0x00000004u
#define USBD_STATUS_TIMEOUT 0x00000010u
#define USBD_STATUS_DEV_NOANSWER 0x00000040u
#define USBD_STATUS_ABORTED 0x00000100u

// Descriptor types and endpoint attributes.
#define USB_DESC_DEVICE 0x01
#define USB_DESC_CONFIGURATION 0x02
#define USB_DESC_STRING 0x03
#define USB_DESC_INTERFACE 0x04
#define USB_DESC_ENDPOINT 0x05
#define USB_DESC_CS_INTERFACE 0x24  // class-specific interface descriptor
#define USB_ATTRIB_BULK 0x02
#define USB_ATTRIB_INTERRUPT 0x03
#define USB_ENDPOINT_IN 0x80

struct usbd_connection;
struct usbd_device;
struct usbd_pipe;
struct usbd_urb;
struct usbd_desc_node;

typedef struct usbd_device_ident {
  uint32_t vendor;
  uint32_t device;
  uint32_t dclass;
  uint32_t subclass;
  uint32_t protocol;
} usbd_device_ident_t;

// One reported instance: a device's interface on a bus.
typedef struct usbd_device_instance {
  uint8_t path;         // bus
  uint8_t devno;        // device number on that bus
  uint16_t generation;  // changes when a device number is reused
  usbd_device_ident_t ident;
  uint32_t config;
  uint32_t iface;
  uint32_t alternate;
} usbd_device_instance_t;

typedef void (*usbd_insertion_fn)(struct usbd_connection*, usbd_device_instance_t*);
typedef void (*usbd_removal_fn)(struct usbd_connection*, usbd_device_instance_t*);
typedef void (*usbd_event_fn)(struct usbd_connection*, usbd_device_instance_t*, uint16_t type);

#define _USBDI_NFUNCS 3
typedef struct usbd_funcs {
  uint32_t nentries;
  usbd_insertion_fn insertion;
  usbd_removal_fn removal;
  usbd_event_fn event;
} usbd_funcs_t;

typedef struct usbd_connect_parm {
  const char* path;        // stack path; NULL for the default
  uint16_t vusb;           // USB version (USB_VERSION)
  uint16_t vusbd;          // library version (USBD_VERSION)
  uint32_t flags;
  int argc;
  char** argv;
  uint32_t evtbufsz;
  usbd_device_ident_t* ident;  // filter; NULL reports everything
  usbd_funcs_t* funcs;
  uint16_t connect_wait;   // seconds to wait for the stack to come up
  uint8_t evtprio;
  uint8_t reserved;
} usbd_connect_parm_t;

// Standard USB descriptors, as they are on the wire.
typedef struct __attribute__((packed)) usbd_descriptor_header {
  uint8_t bLength;
  uint8_t bDescriptorType;
} usbd_descriptor_header_t;

typedef struct __attribute__((packed)) usbd_device_descriptor {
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
} usbd_device_descriptor_t;

typedef struct __attribute__((packed)) usbd_configuration_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces;
  uint8_t bConfigurationValue;
  uint8_t iConfiguration;
  uint8_t bmAttributes;
  uint8_t MaxPower;
} usbd_configuration_descriptor_t;

typedef struct __attribute__((packed)) usbd_interface_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
} usbd_interface_descriptor_t;

typedef struct __attribute__((packed)) usbd_endpoint_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bEndpointAddress;
  uint8_t bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
} usbd_endpoint_descriptor_t;

typedef union usbd_descriptors {
  usbd_descriptor_header_t generic;
  usbd_device_descriptor_t device;
  usbd_configuration_descriptor_t configuration;
  usbd_interface_descriptor_t interface;
  usbd_endpoint_descriptor_t endpoint;
} usbd_descriptors_t;

// Connection to the stack. Results are 0 (EOK) or an errno value.
int usbd_connect(usbd_connect_parm_t* parm, struct usbd_connection** connection);
int usbd_disconnect(struct usbd_connection* connection);

// Attaches to one interface of a device (the instance's configuration and interface): EBUSY
// while another client holds it, ENODEV when the device or the interface is not there (an
// interface of a configuration that is not selected is not there).
int usbd_attach(struct usbd_connection* connection, usbd_device_instance_t* instance,
                size_t extra, struct usbd_device** device);
int usbd_detach(struct usbd_device* device);

// Descriptors of an attached device, of every configuration it describes (selected or not);
// NULL when there is no such descriptor. A node names the descriptor for usbd_parse_descriptors
// and lives as long as the attachment.
usbd_device_descriptor_t* usbd_device_descriptor(struct usbd_device* device,
                                                 struct usbd_desc_node** node);
usbd_configuration_descriptor_t* usbd_configuration_descriptor(struct usbd_device* device,
                                                               uint8_t config,
                                                               struct usbd_desc_node** node);
usbd_interface_descriptor_t* usbd_interface_descriptor(struct usbd_device* device, int config,
                                                       int iface, int alternate,
                                                       struct usbd_desc_node** node);
usbd_endpoint_descriptor_t* usbd_endpoint_descriptor(struct usbd_device* device, int config,
                                                     int iface, int alternate, int index,
                                                     struct usbd_desc_node** node);

// The `index`-th descriptor of `type` under `root` (a configuration or an interface node: the
// descriptors that follow it up to the next interface); with no root only the device
// descriptor (type 1, index 0). NULL when there is none.
usbd_descriptors_t* usbd_parse_descriptors(struct usbd_device* device, struct usbd_desc_node* root,
                                           uint8_t type, int index, struct usbd_desc_node** node);
// A string descriptor as text (characters outside ASCII become '?'), read from the device;
// langid 0 takes the device's first language. NULL when the device has no such string. The
// text stays valid until the next call on the device or its detach.
char* usbd_string(struct usbd_device* device, uint8_t index, int langid);

// Selects a configuration of the device (EINVAL: not described; EBUSY: another client holds an
// interface of the device) or an alternate setting of an interface this handle holds (EINVAL:
// no such setting in the selected configuration). The host stack then reports the new
// configuration's interfaces as insertions.
int usbd_select_config(struct usbd_device* device, uint8_t config);
int usbd_select_interface(struct usbd_device* device, uint8_t iface, uint8_t alternate);

// Pipes: a device descriptor opens the control pipe, an endpoint descriptor that endpoint's pipe.
int usbd_open_pipe(struct usbd_device* device, usbd_descriptors_t* descriptor,
                   struct usbd_pipe** pipe);
int usbd_close_pipe(struct usbd_pipe* pipe);
int usbd_reset_pipe(struct usbd_pipe* pipe);  // clears a halted endpoint
int usbd_abort_pipe(struct usbd_pipe* pipe);  // ends the pipe's pending transfers

// URBs and transfer buffers (buffers come from the DMA allocator).
struct usbd_urb* usbd_alloc_urb(struct usbd_urb* link);
struct usbd_urb* usbd_free_urb(struct usbd_urb* urb);
void* usbd_alloc(size_t size);
void usbd_free(void* ptr);

int usbd_setup_vendor(struct usbd_urb* urb, uint32_t flags, uint16_t request, uint16_t rtype,
                      uint16_t value, uint16_t index, void* addr, uint32_t len);
int usbd_setup_bulk(struct usbd_urb* urb, uint32_t flags, void* addr, uint32_t len);
int usbd_setup_interrupt(struct usbd_urb* urb, uint32_t flags, void* addr, uint32_t len);

typedef void (*usbd_completion_fn)(struct usbd_urb* urb, struct usbd_pipe* pipe, void* handle);
// Issues a set-up URB. With a completion function the call returns at once and the function runs
// on the library's thread when the transfer ends; without one the call waits for the end.
// `timeout` is in milliseconds (0: none).
int usbd_io(struct usbd_urb* urb, struct usbd_pipe* pipe, usbd_completion_fn func, void* handle,
            uint32_t timeout);
int usbd_urb_status(struct usbd_urb* urb, uint32_t* status, uint32_t* len);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(usbd_device_descriptor_t) == 18, "device descriptor is 18 bytes");
static_assert(sizeof(usbd_configuration_descriptor_t) == 9, "configuration descriptor is 9 bytes");
static_assert(sizeof(usbd_interface_descriptor_t) == 9, "interface descriptor is 9 bytes");
static_assert(sizeof(usbd_endpoint_descriptor_t) == 7, "endpoint descriptor is 7 bytes");
#endif
