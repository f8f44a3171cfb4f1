/*
 * RegisterController resolves register and field names through its register map to addresses and
 * forwards device access to a shared Interface, serialising each access with a mutex. The mutex
 * and the interface are held through shared_ptr, so copies made by the defaulted copy operations
 * share both with the original. Field writes are read-modify-write: the field value is placed in
 * an otherwise zero word, merged under the field mask with the current register, and written back
 * while the lock is held throughout. The try variants report failure as false, plain variants let
 * the interface's own failure through, and try sequences stop at the first failed operation.
 */
#include "QuelnorHal/register/RegisterController.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "QuelnorBase/Logger.h"

namespace quelnor {

namespace {
// All-ones result of the control-transfer methods when the interface reports no connection;
// nothing is looked up or locked then.
constexpr uint32_t NOT_CONNECTED_RESULT = 0xFFFFFFFFu;
}

RegisterController::RegisterController(std::shared_ptr<Interface> interface, const RegisterInfo* table,
                                       uint32_t count, std::string prefix)
    : m_interface(std::move(interface)),
      m_registerMap(table, count, std::move(prefix)),
      m_lock(std::make_shared<std::mutex>()) {}

RegisterController::RegisterController(const RegisterController& other) = default;
RegisterController& RegisterController::operator=(const RegisterController& other) = default;
RegisterController::~RegisterController() = default;

// The name lookup runs outside the lock, since only the device access must be serialised.
uint32_t RegisterController::readRegister(const std::string& name) {
    uint32_t address = m_registerMap[name].get_address();
    std::lock_guard<std::mutex> lock(*m_lock);
    return m_interface->readRegister(address);
}

void RegisterController::writeRegister(const std::string& name, const uint32_t& value) {
    uint32_t address = m_registerMap[name].get_address();
    std::lock_guard<std::mutex> lock(*m_lock);
    m_interface->writeRegister(address, value);
}

// Only bits under the field's mask change. A failed read is logged inside readModifyWrite and
// nothing is written, and its bool result is dropped here.
void RegisterController::writeRegisterField(const std::string& reg, const std::string& field, uint32_t value) {
    const Register& r = m_registerMap[reg];
    const Register::Field& f = r[field];
    readModifyWrite(r.get_address(), f.set_bitfield_in_value(value, 0), f.get_mask(), WriteKind::PLAIN);
}

void RegisterController::writeRegisterFieldByAlias(const std::string& reg, const std::string& field,
                                                   const std::string& alias) {
    const Register& r = m_registerMap[reg];
    const Register::Field& f = r[field];
    // An alias the field lacks throws before the device is touched.
    uint32_t value = f[alias];
    readModifyWrite(r.get_address(), f.set_bitfield_in_value(value, 0), f.get_mask(), WriteKind::PLAIN);
}

// Unlike tryReadRegisterField, a failed read is only logged and value is assigned regardless, so
// callers get no failure signal.
void RegisterController::readRegisterField(const std::string& reg, const std::string& field, uint32_t& value) {
    const Register& r = m_registerMap[reg];
    uint32_t registerValue = 0;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(*m_lock);
        ok = m_interface->tryReadRegister(r.get_address(), registerValue);
    }
    if (!ok) {
        QN_ERROR("Failed to read register %s (0x%X)", reg.c_str(), r.get_address());
    }
    value = r[field].get_bitfield_in_value(registerValue);
}

// The lock covers both the read and the write, so no other access through this controller or its
// copies can land between them. CONFIRMED goes through confirmedWrite, which relies on this lock
// already being held.
bool RegisterController::readModifyWrite(uint32_t address, uint32_t value, uint32_t mask, WriteKind kind) {
    std::lock_guard<std::mutex> lock(*m_lock);
    uint32_t old = 0;
    if (!m_interface->tryReadRegister(address, old)) {
        QN_ERROR("Failed to read register %s, nothing written back", describe(address).c_str());
        return false;
    }
    // Example: old 0x12345678, mask 0x0000FF00 and value 0x0000AB00 merge to 0x1234AB78; bits of
    // value outside the mask are dropped.
    const uint32_t merged = (old & ~mask) | (value & mask);
    if (kind == WriteKind::PLAIN) {
        // The interface's own way of failing (an exception over USB) reaches the caller.
        m_interface->writeRegister(address, merged);
        return true;
    }
    return confirmedWrite(address, merged);
}

// Takes no lock itself; each caller (readModifyWrite, tryWriteRegister, tryApplyRegisterOperation)
// already holds m_lock.
bool RegisterController::confirmedWrite(uint32_t address, uint32_t value) {
    if (m_interface->tryWriteRegister(address, value)) {
        return true;
    }
    QN_ERROR("Write of register %s value 0x%X was not confirmed", describe(address).c_str(), value);
    return false;
}

// Gives "NAME (0x1A)" when the map knows the address and bare "0x1A" otherwise; 16 chars fit "0x"
// plus the 8 hex digits of any 32-bit address.
std::string RegisterController::describe(uint32_t address) const {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", address);
    const std::string name = m_registerMap.nameOf(address);
    return name.empty() ? std::string(text) : name + " (" + text + ")";
}

bool RegisterController::tryWriteRegister(const std::string& name, uint32_t value) {
    const uint32_t address = m_registerMap[name].get_address();
    std::lock_guard<std::mutex> lock(*m_lock);
    return confirmedWrite(address, value);
}

bool RegisterController::tryWriteRegisterField(const std::string& reg, const std::string& field, uint32_t value) {
    const Register& r = m_registerMap[reg];
    const Register::Field& f = r[field];
    return readModifyWrite(r.get_address(), f.set_bitfield_in_value(value, 0), f.get_mask(), WriteKind::CONFIRMED);
}

bool RegisterController::tryReadRegister(const std::string& name, uint32_t& value) {
    const uint32_t address = m_registerMap[name].get_address();
    uint32_t read = 0;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(*m_lock);
        ok = m_interface->tryReadRegister(address, read);
    }
    if (!ok) {
        QN_ERROR("Failed to read register %s", describe(address).c_str());
        return false;
    }
    // value is written only on success and stays untouched on failure.
    value = read;
    return true;
}

bool RegisterController::tryReadRegisterField(const std::string& reg, const std::string& field, uint32_t& value) {
    const Register& r = m_registerMap[reg];
    const Register::Field& f = r[field];
    uint32_t registerValue = 0;
    if (!tryReadRegister(reg, registerValue)) {
        return false;
    }
    value = f.get_bitfield_in_value(registerValue);
    return true;
}

// A disconnected interface fails at once. WRITE and MASKED_WRITE are confirmed writes, while every
// other type, READ and DELAY included, runs through applyRegisterOperation and counts as success.
bool RegisterController::tryApplyRegisterOperation(const RegisterOperation& op) {
    if (!m_interface->isConnected()) {
        return false;
    }
    switch (op.type) {
    case RegisterOperation::WRITE: {
        // confirmedWrite needs the caller to hold the lock.
        std::lock_guard<std::mutex> lock(*m_lock);
        return confirmedWrite(op.address, op.value);
    }
    case RegisterOperation::MASKED_WRITE:
        return readModifyWrite(op.address, op.value, op.mask, WriteKind::CONFIRMED);
    default:
        applyRegisterOperation(op);
        return true;
    }
}

bool RegisterController::tryApplyRegisterOperationSequence(const std::vector<RegisterOperation>& sequence) {
    for (const RegisterOperation& op : sequence) {
        if (!tryApplyRegisterOperation(op)) {
            // A disconnected interface makes tryApplyRegisterOperation fail without logging, so
            // that case is reported here; write failures were already logged by confirmedWrite.
            if (!m_interface->isConnected()) {
                QN_ERROR("Register sequence stopped at register %s: the device is not connected",
                         describe(op.address).c_str());
            }
            return false;
        }
    }
    return true;
}

// Does nothing when disconnected and reports nothing, and a READ's result is discarded. Types
// outside the four cases are ignored.
void RegisterController::applyRegisterOperation(RegisterOperation op) {
    if (!m_interface->isConnected()) {
        return;
    }
    switch (op.type) {
    case RegisterOperation::READ: {
        std::lock_guard<std::mutex> lock(*m_lock);
        m_interface->readRegister(op.address);
        break;
    }
    case RegisterOperation::WRITE: {
        std::lock_guard<std::mutex> lock(*m_lock);
        m_interface->writeRegister(op.address, op.value);
        break;
    }
    case RegisterOperation::MASKED_WRITE:
        readModifyWrite(op.address, op.value, op.mask, WriteKind::PLAIN);
        break;
    // The delay is outside any lock, so other threads can reach the device meanwhile.
    case RegisterOperation::DELAY:
        // sleep_for never returns early, so sub-millisecond power-up pauses are kept whole.
        std::this_thread::sleep_for(std::chrono::microseconds(op.delayUs));
        break;
    default:
        break;
    }
}

// Unlike the try variant, every operation is attempted and nothing stops the loop.
void RegisterController::applyRegisterOperationSequence(std::vector<RegisterOperation> sequence) {
    for (const RegisterOperation& op : sequence) {
        applyRegisterOperation(op);
    }
}

uint32_t RegisterController::readRegisterWithControlTransfer(const std::string& name, uint32_t& value) {
    if (!m_interface->isConnected()) {
        return NOT_CONNECTED_RESULT;
    }
    uint32_t address = m_registerMap[name].get_address();
    std::lock_guard<std::mutex> lock(*m_lock);
    // The interface's result is returned as is.
    return m_interface->readRegisterWithControlTransfer(address, value);
}

uint32_t RegisterController::writeRegisterWithControlTransfer(const std::string& name, uint32_t value) {
    if (!m_interface->isConnected()) {
        return NOT_CONNECTED_RESULT;
    }
    uint32_t address = m_registerMap[name].get_address();
    std::lock_guard<std::mutex> lock(*m_lock);
    return m_interface->writeRegisterWithControlTransfer(address, value);
}

uint32_t RegisterController::readRegisterWithControlTransfer(const std::string& name, uint8_t* data,
                                                             uint16_t length) {
    if (!m_interface->isConnected()) {
        return NOT_CONNECTED_RESULT;
    }
    uint32_t address = m_registerMap[name].get_address();
    std::lock_guard<std::mutex> lock(*m_lock);
    return m_interface->readRegisterWithControlTransfer(address, data, length);
}

uint32_t RegisterController::writeRegisterDataWithControlTransfer(const std::string& name, uint8_t* data,
                                                                  uint16_t length) {
    if (!m_interface->isConnected()) {
        return NOT_CONNECTED_RESULT;
    }
    uint32_t address = m_registerMap[name].get_address();
    std::lock_guard<std::mutex> lock(*m_lock);
    return m_interface->writeRegisterWithControlTransfer(address, data, length);
}

std::shared_ptr<Interface> RegisterController::getInterface() { return m_interface; }

} // namespace quelnor
