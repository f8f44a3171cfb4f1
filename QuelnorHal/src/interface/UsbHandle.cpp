/*
 * UsbHandle wraps one libusb device. The constructor takes its own reference on the device, opens
 * it and loads its first configuration descriptor; a failed open leaves no device handle, so each
 * later call returns an error code or a failure value instead of reaching libusb.
 * findVendorInterface picks a vendor-class setting with bulk in, out, in endpoints, and
 * initInterface stores it, detaches an active kernel driver and claims it. Claimed interface
 * numbers live in a mutex-guarded set, so claim and release are idempotent and the destructor can
 * release what is still held before closing. The transfer helpers forward to libusb's synchronous
 * and asynchronous calls, and vendorRead16/vendorRead32 decode fixed-size vendor control answers.
 */
#include "QuelnorHal/interface/UsbHandle.h"

#include <libusb.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "QuelnorBase/Logger.h"

namespace quelnor {

namespace {

// Standard device-to-host request type for the GET_DESCRIPTOR probe in checkConnectionStatus;
// 0x0100 as wValue selects descriptor type 1 (device), index 0.
constexpr uint8_t REQUEST_TYPE_STANDARD_IN = 0x80;
constexpr uint8_t REQUEST_GET_DESCRIPTOR = 6;
constexpr uint16_t DEVICE_DESCRIPTOR_VALUE = 0x0100;
// Vendor device-to-host request type used by vendorRead16 and vendorRead32.
constexpr uint8_t REQUEST_TYPE_VENDOR_IN = 0xC0;
constexpr uint8_t ENDPOINT_DIRECTION_IN = 0x80;
constexpr uint16_t VENDOR_READ16_LENGTH = 4;
constexpr uint16_t VENDOR_READ32_LENGTH = 8;
// All-ones results that the vendor reads return when the device is not open or the answer is short
// or failed.
constexpr uint16_t VENDOR_READ16_FAILED = 0xFFFF;
constexpr uint32_t VENDOR_READ32_FAILED = 0xFFFFFFFF;

// The whole attribute byte must equal ENDPOINT_ATTRIBUTES_BULK, and bit 7 of the address must
// match the wanted direction: 0x81 counts as in, 0x02 as out.
bool isBulk(const libusb_endpoint_descriptor& endpoint, bool in) {
    return endpoint.bmAttributes == UsbHandle::ENDPOINT_ATTRIBUTES_BULK &&
           ((endpoint.bEndpointAddress & ENDPOINT_DIRECTION_IN) != 0) == in;
}

} // namespace

// The descriptor is copied to the heap and the shared context is held, so the libusb context
// outlives every handle made from it.
UsbHandle::UsbHandle(std::shared_ptr<LibUsbContext> context, libusb_device* device,
                     const libusb_device_descriptor& descriptor)
    : m_context(std::move(context)), m_descriptor(std::make_unique<libusb_device_descriptor>(descriptor)),
      m_device(device) {
    if (m_device) {
        // The device list it came from may be freed before this handle is.
        libusb_ref_device(m_device);
    }
    // A null device takes the same path as a failed open: it is logged and the handle stays
    // closed.
    int r = m_device ? libusb_open(m_device, &m_deviceHandle) : LIBUSB_ERROR_NO_DEVICE;
    if (r != LIBUSB_SUCCESS) {
        // Reset so that isOpen and every method's null check see the failure.
        m_deviceHandle = nullptr;
        QN_ERROR("Error opening device. Error code: %s.", libusb_error_name(r));
        return;
    }
    // Index 0 is the first configuration. On failure the device stays open but m_config is null,
    // so findVendorInterface finds nothing and initInterface throws.
    r = libusb_get_config_descriptor(m_device, 0, &m_config);
    if (r != LIBUSB_SUCCESS) {
        m_config = nullptr;
        QN_ERROR("Error getting config descriptor. Error code: %d.", r);
        return;
    }
    // The probe result is only logged; construction goes on either way.
    if (checkConnectionStatus() < 0) {
        QN_INFO("Check connection status failed.");
    }
}

// Teardown runs in the reverse order of setup: claimed interfaces are released, then the handle is
// closed, then the configuration is freed, and last the device reference taken in the constructor
// is dropped.
UsbHandle::~UsbHandle() {
    if (m_deviceHandle) {
        std::set<int> claimed;
        {
            std::lock_guard<std::mutex> lock(m_claimLock);
            // The set is swapped out under the lock, so the releases run without holding the mutex
            // and the member is left empty.
            claimed.swap(m_claimedInterfaces);
        }
        for (int number : claimed) {
            int r = libusb_release_interface(m_deviceHandle, number);
            if (r != LIBUSB_SUCCESS) {
                QN_DEBUG("libusb_release_interface(%d) failed: %s", number, libusb_error_name(r));
            }
        }
        libusb_close(m_deviceHandle);
        m_deviceHandle = nullptr;
    }
    if (m_config) {
        libusb_free_config_descriptor(m_config);
        m_config = nullptr;
    }
    if (m_device) {
        libusb_unref_device(m_device);
    }
}

bool UsbHandle::isOpen() const { return m_deviceHandle != nullptr; }

// Reads one byte of the device descriptor as a liveness probe and returns libusb's byte count (1
// on success) or a negative error code.
int UsbHandle::checkConnectionStatus() {
    if (!m_deviceHandle) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    uint8_t firstByte = 0;
    return libusb_control_transfer(m_deviceHandle, REQUEST_TYPE_STANDARD_IN, REQUEST_GET_DESCRIPTOR,
                                   DEVICE_DESCRIPTOR_VALUE, 0, &firstByte, 1, PROBE_TIMEOUT_MS);
}

// Walks every setting of every interface. Endpoints 0, 1 and 2 must be bulk in (answer), bulk out
// (command) and bulk in (data); a fourth endpoint, if present, becomes dataEndpoint2, and
// otherwise dataEndpoint2 is 0. The break stops at the first matching setting of an interface, but
// the outer loop continues, so if interfaces 0 and 2 both match, interface 2's number is returned.
std::optional<UsbVendorInterface> UsbHandle::findVendorInterface() const {
    if (!m_config) {
        return std::nullopt;
    }
    std::optional<UsbVendorInterface> found;
    for (int i = 0; i < m_config->bNumInterfaces; ++i) {
        const libusb_interface& itf = m_config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = itf.altsetting[a];
            // The endpoint count is checked before any endpoint is looked at.
            if (setting.bInterfaceClass != VENDOR_INTERFACE_CLASS ||
                setting.bInterfaceSubClass != VENDOR_INTERFACE_SUBCLASS ||
                setting.bNumEndpoints < VENDOR_INTERFACE_ENDPOINTS || !setting.endpoint) {
                continue;
            }
            const libusb_endpoint_descriptor* ep = setting.endpoint;
            if (!isBulk(ep[0], true) || !isBulk(ep[1], false) || !isBulk(ep[2], true)) {
                continue;
            }
            UsbVendorInterface v;
            v.number = setting.bInterfaceNumber;
            v.answerEndpoint = ep[0].bEndpointAddress;
            v.commandEndpoint = ep[1].bEndpointAddress;
            v.dataEndpoint = ep[2].bEndpointAddress;
            // The fourth endpoint of this very setting, never one left over from an earlier match.
            v.dataEndpoint2 = setting.bNumEndpoints > VENDOR_INTERFACE_ENDPOINTS ? ep[3].bEndpointAddress : 0;
            found = v; // a later matching interface wins
            break;
        }
    }
    return found;
}

// Requires the configuration descriptor and throws when none is loaded or no vendor interface
// matches. m_vendorInterface is set before the claim, so it holds the selection even when the
// claim throws.
void UsbHandle::initInterface() {
    if (!m_config) {
        throw std::runtime_error("USB config descriptor is unavailable");
    }
    std::optional<UsbVendorInterface> selected = findVendorInterface();
    if (!selected) {
        throw std::runtime_error("No matching USB interface found");
    }
    m_vendorInterface = *selected;
    const int number = m_vendorInterface.number;
    // Only a result of exactly 1 triggers a detach. A failed detach is ignored, and the claim that
    // follows decides.
    if (kernelDriverActive(number) == 1) {
        QN_TRACE("Kernel Driver Active on interface %d of %d", number, m_descriptor->idProduct);
        if (detachKernelDriver(number) == LIBUSB_SUCCESS) {
            QN_TRACE("Kernel Driver Detached from interface %d of %d", number, m_descriptor->idProduct);
        }
    }
    if (claimInterface(number) < 0) {
        throw std::runtime_error("Error claiming interface");
    }
    // The alt-setting result is not checked.
    setInterfaceAltSetting(number, 0);
}

const UsbVendorInterface& UsbHandle::vendorInterface() const { return m_vendorInterface; }

// Returns -1 when the device is not open. A number already in the set returns success without a
// second libusb call, and only successful claims are recorded, so the destructor releases only
// interfaces that were really claimed.
int UsbHandle::claimInterface(int number) {
    if (!m_deviceHandle) {
        QN_ERROR("USB not open.");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_claimLock);
    if (m_claimedInterfaces.count(number)) {
        return LIBUSB_SUCCESS;
    }
    int r = libusb_claim_interface(m_deviceHandle, number);
    if (r == LIBUSB_SUCCESS) {
        m_claimedInterfaces.insert(number);
    }
    return r;
}

// A number never claimed through this handle returns success without calling libusb.
int UsbHandle::releaseInterface(int number) {
    if (!m_deviceHandle) {
        QN_ERROR("USB not open.");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_claimLock);
    if (!m_claimedInterfaces.count(number)) {
        return LIBUSB_SUCCESS;
    }
    int r = libusb_release_interface(m_deviceHandle, number);
    if (r == LIBUSB_SUCCESS) {
        m_claimedInterfaces.erase(number);
    }
    return r;
}

// Passes on libusb's 1 (active), 0 (none) or a negative error, and returns -1 when the device is
// not open; callers compare against 1 or test for > 0.
int UsbHandle::kernelDriverActive(int number) {
    if (!m_deviceHandle) {
        QN_ERROR("USB not open.");
        return -1;
    }
    return libusb_kernel_driver_active(m_deviceHandle, number);
}

int UsbHandle::detachKernelDriver(int number) {
    if (!m_deviceHandle) {
        QN_ERROR("USB not open.");
        return -1;
    }
    return libusb_detach_kernel_driver(m_deviceHandle, number);
}

int UsbHandle::setInterfaceAltSetting(int number, int setting) {
    if (!m_deviceHandle) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    return libusb_set_interface_alt_setting(m_deviceHandle, number, setting);
}

// The string is built from libusb's returned length, so trailing zeros in the buffer are left out.
// Any failure gives an empty string, which callers cannot tell apart from an empty descriptor.
std::string UsbHandle::getStringDescriptor(uint8_t index) {
    if (!m_deviceHandle) {
        QN_ERROR("ERR no dev_handle");
        return {};
    }
    unsigned char text[STRING_DESCRIPTOR_BUFFER] = {};
    int r = libusb_get_string_descriptor_ascii(m_deviceHandle, index, text, sizeof(text));
    if (r < 0) {
        QN_ERROR("Error in getStringDescriptor; %s", libusb_error_name(r));
        return {};
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(r));
}

// Returns a copy of the descriptor saved at construction; the device is not queried again.
libusb_device_descriptor UsbHandle::getDescriptor() const { return *m_descriptor; }

libusb_context* UsbHandle::ctx() const { return m_context ? m_context->get() : nullptr; }

// Returns the byte count or a negative libusb error. Errors are logged here, so callers only need
// to check the sign or length.
int UsbHandle::controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                               uint16_t length, uint32_t timeoutMs) {
    if (!m_deviceHandle) {
        QN_ERROR("ERR no dev_handle");
        return LIBUSB_ERROR_NO_DEVICE;
    }
    int r = libusb_control_transfer(m_deviceHandle, requestType, request, value, index, data, length, timeoutMs);
    if (r < 0) {
        QN_ERROR("Error in control transfer: %s", libusb_error_name(r));
    }
    return r;
}

// On the no-device path, transferred is zeroed, so callers that read it see no data.
int UsbHandle::bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, uint32_t timeoutMs) {
    if (!m_deviceHandle) {
        if (transferred) {
            *transferred = 0;
        }
        return LIBUSB_ERROR_NO_DEVICE;
    }
    return libusb_bulk_transfer(m_deviceHandle, endpoint, data, length, transferred, timeoutMs);
}

int UsbHandle::clearHalt(uint8_t endpoint) {
    if (!m_deviceHandle) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    return libusb_clear_halt(m_deviceHandle, endpoint);
}

// The endpoint is taken from the transfer itself, so it must be set on the transfer before this
// call.
void UsbHandle::fillBulkTransfer(libusb_transfer* transfer, uint8_t* buffer, int length,
                                 TransferCallback callback, void* userData, uint32_t timeoutMs) {
    libusb_fill_bulk_transfer(transfer, m_deviceHandle, transfer->endpoint, buffer, length, callback, userData,
                              timeoutMs);
}

int UsbHandle::submitTransfer(libusb_transfer* transfer) {
    if (!m_deviceHandle) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    return libusb_submit_transfer(transfer);
}

// Handles pending events for the whole context, so completion callbacks of any handle sharing that
// context can run on this thread.
void UsbHandle::handleEventsTimeout(timeval* timeout) { libusb_handle_events_timeout(ctx(), timeout); }

// Sends a 4-byte vendor IN request with index 0 and reads the value little-endian from bytes 2 and
// 3: an answer {x, x, 0x34, 0x12} yields 0x1234. A short or failed answer yields 0xFFFF.
uint16_t UsbHandle::vendorRead16(uint8_t request, uint16_t value) {
    if (!m_deviceHandle) {
        return VENDOR_READ16_FAILED;
    }
    uint8_t answer[VENDOR_READ16_LENGTH] = {};
    int r = controlTransfer(REQUEST_TYPE_VENDOR_IN, request, value, 0, answer, sizeof(answer),
                            VENDOR_REQUEST_TIMEOUT_MS);
    if (r < static_cast<int>(sizeof(answer))) {
        QN_ERROR("Error in control transfer");
        return VENDOR_READ16_FAILED;
    }
    return static_cast<uint16_t>(answer[2] | (answer[3] << 8));
}

// The 32-bit value is split across the setup packet: 0x00120034 goes out as wValue 0x0034 and
// wIndex 0x0012. A little-endian answer uses bytes 0-3. A big-endian answer uses bytes 4-7, so
// bytes 01 02 03 04 there give 0x01020304.
uint32_t UsbHandle::vendorRead32(uint8_t request, uint32_t value, bool bigEndian) {
    if (!m_deviceHandle) {
        QN_ERROR("ERR no dev_handle");
        return VENDOR_READ32_FAILED;
    }
    try {
        uint8_t answer[VENDOR_READ32_LENGTH] = {};
        int r = controlTransfer(REQUEST_TYPE_VENDOR_IN, request, static_cast<uint16_t>(value & 0xFFFF),
                                static_cast<uint16_t>(value >> 16), answer, sizeof(answer),
                                VENDOR_REQUEST_TIMEOUT_MS);
        // A short answer would leave the bytes looked at unset.
        const int needed = bigEndian ? 8 : 4;
        if (r < needed) {
            // Negative results were already logged by controlTransfer, so only short answers are
            // logged here.
            if (r >= 0) {
                QN_ERROR("Error in control transfer");
            }
            return VENDOR_READ32_FAILED;
        }
        if (bigEndian) {
            return (static_cast<uint32_t>(answer[4]) << 24) | (static_cast<uint32_t>(answer[5]) << 16) |
                   (static_cast<uint32_t>(answer[6]) << 8) | answer[7];
        }
        return answer[0] | (static_cast<uint32_t>(answer[1]) << 8) | (static_cast<uint32_t>(answer[2]) << 16) |
               (static_cast<uint32_t>(answer[3]) << 24);
    } catch (const std::exception& e) {
        QN_ERROR("%s", e.what());
        return VENDOR_READ32_FAILED;
    }
}

} // namespace quelnor
