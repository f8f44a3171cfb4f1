/*
 * Simulates the file side and the bus side of an I2C adapter. Each open hands out an I2cFile that
 * sends its ioctls to the shared bus. transfer checks and carries out a request under the bus
 * lock, then sleeps any configured pause outside it. Fault injection, the device map, the request
 * log and the open-file count all sit under that one lock.
 */
#include "mipisim/SimI2cBus.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <thread>

namespace quelnor::test::mipisim {

namespace {

// Holds the bus through a shared pointer until released. Release lowers the bus's open-file count.
class I2cFile : public SimFile {
public:
    explicit I2cFile(std::shared_ptr<SimI2cBus> bus) : m_bus(std::move(bus)) {}

    int ioctl(unsigned long request, void* argument) override {
        switch (request) {
        case I2C_RDWR:
            return m_bus->transfer(argument);
        case I2C_FUNCS:
            // I2C_FUNCS writes an unsigned long through the argument, so a null argument answers
            // EFAULT.
            if (argument == nullptr) {
                return fail(EFAULT);
            }
            *static_cast<unsigned long*>(argument) = I2C_FUNC_I2C;
            return 0;
        default:
            return fail(ENOTTY);
        }
    }

    void release() override { m_bus->closed(); }

private:
    std::shared_ptr<SimI2cBus> m_bus;
};

} // namespace

std::shared_ptr<SimI2cRegisterDevice> SimI2cBus::addRegisterDevice(uint16_t address, uint8_t addressWidth,
                                                                   SimI2cRegisterDevice::Layout layout) {
    auto device = std::make_shared<SimI2cRegisterDevice>(addressWidth, layout);
    std::lock_guard<std::mutex> lock(m_lock);
    // A second device at the same address replaces the first. A caller's pointer to the old device
    // still works but sees no more traffic.
    m_devices[address] = device;
    return device;
}

void SimI2cBus::removeDevice(uint16_t address) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_devices.erase(address);
}

void SimI2cBus::setPauseAfterTransfer(std::chrono::microseconds pause) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pause = pause;
}

// count replaces any count still left rather than adding to it. The error is shared with
// failTransferAfter, so whichever call comes later sets it for both.
void SimI2cBus::failNextTransfers(int count, int error) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_failCount = count;
    m_failError = error;
}

// With passing 0 the very next request fails. With passing 2, two requests succeed, the third
// fails, and the countdown then clears itself.
void SimI2cBus::failTransferAfter(int passing, int error) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_passBeforeFault = passing;
    m_failError = error;
}

std::vector<SimI2cBus::Transfer> SimI2cBus::transfers() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_transfers;
}

void SimI2cBus::clearTransfers() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_transfers.clear();
}

int SimI2cBus::openFiles() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_openFiles;
}

std::shared_ptr<SimFile> SimI2cBus::open(int) {
    // Taken before the lock. shared_from_this needs the bus to be owned by a shared_ptr already.
    auto self = std::static_pointer_cast<SimI2cBus>(shared_from_this());
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_openFiles;
    return std::make_shared<I2cFile>(std::move(self));
}

void SimI2cBus::closed() {
    std::lock_guard<std::mutex> lock(m_lock);
    --m_openFiles;
}

int SimI2cBus::transfer(void* argument) {
    std::chrono::microseconds pause;
    const int result = process(argument, pause);
    // errno is saved before the sleep and restored after it, so a caller reading errno after a
    // failure sees the value process set.
    const int error = errno;
    if (pause.count() > 0) {
        std::this_thread::sleep_for(pause);
    }
    errno = error;
    return result;
}

int SimI2cBus::process(void* argument, std::chrono::microseconds& pause) {
    pause = std::chrono::microseconds{0};
    auto* request = static_cast<i2c_rdwr_ioctl_data*>(argument);
    // Malformed requests fail here, before the lock. They use up no injected fault and are not
    // recorded.
    if (request == nullptr || request->msgs == nullptr) {
        return SimFile::fail(EFAULT);
    }
    if (request->nmsgs > MAX_MESSAGES) {
        return SimFile::fail(EINVAL);
    }
    for (uint32_t i = 0; i < request->nmsgs; ++i) {
        if (request->msgs[i].len > MAX_MESSAGE_BYTES) {
            return SimFile::fail(EINVAL);
        }
        if (request->msgs[i].buf == nullptr && request->msgs[i].len > 0) {
            return SimFile::fail(EFAULT);
        }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    pause = m_pause;
    // Injected faults come before any device is touched and are not recorded. Pending
    // failNextTransfers faults go first, and the failTransferAfter countdown only moves on
    // requests that get past them.
    if (m_failCount > 0) {
        --m_failCount;
        return SimFile::fail(m_failError);
    }
    // Zero means the countdown has run out: this request fails and the fault is cleared to -1.
    if (m_passBeforeFault == 0) {
        m_passBeforeFault = -1;
        return SimFile::fail(m_failError);
    }
    if (m_passBeforeFault > 0) {
        --m_passBeforeFault;
    }
    Transfer recorded;
    for (uint32_t i = 0; i < request->nmsgs; ++i) {
        i2c_msg& message = request->msgs[i];
        // Messages run in order. A read has the device fill buf and a write hands buf to it. The
        // copy is recorded afterwards, so a read records the bytes that were answered.
        auto device = m_devices.find(message.addr);
        if (device == m_devices.end()) {
            // Nobody acknowledged the address: the adapter ends the transfer here.
            m_transfers.push_back(std::move(recorded));
            return SimFile::fail(ENXIO);
        }
        if (message.flags & I2C_M_RD) {
            device->second->transmit(message.buf, message.len);
        } else {
            device->second->receive(message.buf, message.len);
        }
        recorded.push_back({message.addr, message.flags, std::vector<uint8_t>(message.buf, message.buf + message.len)});
    }
    m_transfers.push_back(std::move(recorded));
    // Success returns the message count. A request of zero messages returns 0 and records an empty
    // transfer.
    return static_cast<int>(request->nmsgs);
}

} // namespace quelnor::test::mipisim
