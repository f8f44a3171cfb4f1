/*
 * Emulates the camera's register interface in memory, with a map of register values, separate
 * control registers and blocks, and calibration data. Every register access goes through
 * readLocked, writeLocked or one of the control-transfer methods under m_lock. Each access appends
 * an Access to m_log and the address's stored value before the access to m_previousValues, so both
 * vectors always share indices. Tests script what those methods do: queued read values, done bits,
 * read and write hooks, and faults counted per address, per control transfer or by access number.
 * An optional register table attached by attachTable gives names for the name-based methods and
 * for decoded logs.
 */
#include "device/DeviceDouble.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "QuelnorHal/register/Register.h"

namespace quelnor::test {

namespace {

// Uppercase hex with a 0x prefix, e.g. 255 gives "0xFF"; 16 chars hold "0x", the 8 digits of any
// 32-bit value and the terminator.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

} // namespace

// "?" covers a value outside the listed enumerators.
std::string toString(AccessKind kind) {
    switch (kind) {
    case AccessKind::Read:
        return "read";
    case AccessKind::Write:
        return "write";
    case AccessKind::BlockRead:
        return "block read";
    case AccessKind::ControlRead:
        return "control read";
    case AccessKind::ControlWrite:
        return "control write";
    case AccessKind::ControlBlockRead:
        return "control block read";
    case AccessKind::ControlBlockWrite:
        return "control block write";
    }
    return "?";
}

// E.g. a failed write of 1 to address 0x10 reads "write 0x10 = 0x1 (failed)".
std::string toString(const Access& access) {
    return toString(access.kind) + " " + hex(access.address) + " = " + hex(access.value) +
           (access.failed ? " (failed)" : "");
}

DeviceDouble::DeviceDouble(InterfaceType type) : Interface(type) {}

DeviceDouble::DeviceDouble(const RegisterInfo* table, uint32_t count, InterfaceType type) : Interface(type) {
    attachTable(table, count);
}

DeviceDouble::~DeviceDouble() = default;

// Rows are walked in order: a REGISTER row starts the current register, and the FIELD rows after
// it belong to that register. Field rows before any register are skipped. Each register is seeded
// with its fields' default values combined.
void DeviceDouble::attachTable(const RegisterInfo* table, uint32_t count) {
    auto names = std::make_shared<Names>();
    names->map = std::make_unique<RegisterMap>(table, count, "");
    std::map<uint32_t, uint32_t> seeded;
    std::string current;
    uint32_t address = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const RegisterInfo& row = table[i];
        const char* name = row.name != nullptr ? row.name : "";
        if (row.type == RegisterInfo::REGISTER) {
            current = name;
            address = row.reg.address;
            names->registerByAddress[address] = current;
            // A register listed again loses the fields gathered under its earlier listing, and its
            // seed restarts at 0.
            names->fieldsByRegister[current].clear();
            seeded[address] = 0;
        } else if (row.type == RegisterInfo::FIELD && !current.empty()) {
            // Start and length are truncated to their low 8 bits for Register::Field.
            Register::Field field(name, static_cast<uint8_t>(row.field.start & 0xFF),
                                  static_cast<uint8_t>(row.field.len & 0xFF), row.field.default_value, {});
            seeded[address] = field.set_bitfield_in_value(row.field.default_value, seeded[address]);
            auto& fields = names->fieldsByRegister[current];
            // A field listed twice under one register is recorded once.
            if (std::find(fields.begin(), fields.end(), name) == fields.end()) {
                fields.push_back(name);
            }
        }
    }
    // The names are built without the lock and swapped in at the end. Seeded values overwrite
    // stored ones, and addresses not in the table keep theirs.
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [a, v] : seeded) {
        m_registers[a] = v;
    }
    m_names = std::move(names);
}

// Caller holds m_lock. Every name-based method throws here until attachTable has run.
const DeviceDouble::Names& DeviceDouble::namesLocked() const {
    if (!m_names) {
        throw std::logic_error("DeviceDouble: no register table attached");
    }
    return *m_names;
}

// Sets the stored value directly: nothing is logged, and faults, hooks and done rules are not
// consulted.
void DeviceDouble::poke(uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_registers[address] = value;
}

// Returns the stored value or m_unknownReadValue, ignoring scripted reads, done bits and the read
// hook.
uint32_t DeviceDouble::peek(uint32_t address) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return storedLocked(address);
}

uint32_t DeviceDouble::addressOf(const std::string& reg) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return (*namesLocked().map)[reg].get_address();
}

// addressOf and peek or poke each take m_lock in turn; a std::mutex cannot be locked twice by one
// thread.
void DeviceDouble::poke(const std::string& reg, uint32_t value) { poke(addressOf(reg), value); }

uint32_t DeviceDouble::peek(const std::string& reg) const { return peek(addressOf(reg)); }

// Only the named field's bits of the stored value change; this is not logged.
void DeviceDouble::pokeField(const std::string& reg, const std::string& field, uint32_t value) {
    std::lock_guard<std::mutex> lock(m_lock);
    const Register& r = (*namesLocked().map)[reg];
    m_registers[r.get_address()] = r[field].set_bitfield_in_value(value, storedLocked(r.get_address()));
}

uint32_t DeviceDouble::peekField(const std::string& reg, const std::string& field) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const Register& r = (*namesLocked().map)[reg];
    return r[field].get_bitfield_in_value(storedLocked(r.get_address()));
}

void DeviceDouble::setUnknownReadValue(uint32_t value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_unknownReadValue = value;
}

// Block read i reads address + i * stride.
void DeviceDouble::setBlockReadStride(uint32_t stride) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_blockStride = stride;
}

// Control registers are a separate map from m_registers and are only used by the control-transfer
// methods.
void DeviceDouble::pokeControl(uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_controlRegisters[address] = value;
}

uint32_t DeviceDouble::peekControl(uint32_t address) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_controlRegisters.find(address);
    return it == m_controlRegisters.end() ? m_unknownReadValue : it->second;
}

void DeviceDouble::setControlBlock(uint32_t address, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_controlBlocks[address] = std::move(bytes);
}

std::vector<uint8_t> DeviceDouble::controlBlock(uint32_t address) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_controlBlocks.find(address);
    return it == m_controlBlocks.end() ? std::vector<uint8_t>{} : it->second;
}

// Values join the address's queue; each successful read takes the front value in place of the
// stored one without changing it. An empty queue falls back to the stored value.
void DeviceDouble::scriptReads(uint32_t address, std::vector<uint32_t> values) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto& queue = m_scripted[address];
    queue.insert(queue.end(), values.begin(), values.end());
}

// A rule without armedByWrite is armed from the start; otherwise a write to that address arms it
// and restarts its read count.
void DeviceDouble::setDoneBits(uint32_t address, uint32_t mask, int reads, std::optional<uint32_t> armedByWrite) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_doneRules.push_back(DoneRule{address, mask, reads, armedByWrite, !armedByWrite.has_value(), 0});
}

void DeviceDouble::setDoneField(const std::string& reg, const std::string& field, int reads,
                                std::optional<std::string> armedByWriteTo) {
    uint32_t address;
    uint32_t mask;
    std::optional<uint32_t> trigger;
    {
        // Resolved under the lock, which is released before setDoneBits locks again.
        std::lock_guard<std::mutex> lock(m_lock);
        const Register& r = (*namesLocked().map)[reg];
        address = r.get_address();
        mask = r[field].get_mask();
        if (armedByWriteTo) {
            trigger = (*namesLocked().map)[*armedByWriteTo].get_address();
        }
    }
    setDoneBits(address, mask, reads, trigger);
}

void DeviceDouble::clearDoneBits() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_doneRules.clear();
}

void DeviceDouble::setReadHook(ReadHook hook) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_readHook = std::move(hook);
}

void DeviceDouble::setWriteHook(WriteHook hook) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_writeHook = std::move(hook);
}

void DeviceDouble::setConnected(bool connected) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_connected = connected;
}

void DeviceDouble::failReads(int count, std::optional<uint32_t> address) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_readFaults.push_back({count, address});
}

void DeviceDouble::failWrites(int count, std::optional<uint32_t> address) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_writeFaults.push_back({count, address});
}

void DeviceDouble::failControlTransfers(int count) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_controlFaults = count;
}

// Registers, control state, scripted queues, read numbers, done rules and connection state are
// copied. The log, faults, hooks, calibration and versions are not.
DeviceDouble::Snapshot DeviceDouble::snapshot() const {
    std::lock_guard<std::mutex> lock(m_lock);
    Snapshot s;
    s.registers = m_registers;
    s.controlRegisters = m_controlRegisters;
    s.controlBlocks = m_controlBlocks;
    s.scripted = m_scripted;
    s.readNumbers = m_readNumbers;
    s.doneRules = m_doneRules;
    s.connected = m_connected;
    return s;
}

// Besides reinstating the saved state, the log and every fault are cleared.
void DeviceDouble::restore(const Snapshot& s) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_registers = s.registers;
    m_controlRegisters = s.controlRegisters;
    m_controlBlocks = s.controlBlocks;
    m_scripted = s.scripted;
    m_readNumbers = s.readNumbers;
    m_doneRules = s.doneRules;
    m_connected = s.connected;
    m_log.clear();
    m_previousValues.clear();
    m_readFaults.clear();
    m_writeFaults.clear();
    m_controlFaults = 0;
    m_accessesBeforeFault.reset();
}

// The first n later accesses (reads, writes or control transfers) succeed and the next one fails,
// e.g. n = 2 fails the third.
void DeviceDouble::failAccess(uint64_t n) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_accessesBeforeFault = n;
    m_numberedFaultLands = false;
}

// As failAccess, but if the failing access is a write it still stores its value; only the result
// reports failure.
void DeviceDouble::loseAcknowledgement(uint64_t n) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_accessesBeforeFault = n;
    m_numberedFaultLands = true;
}

void DeviceDouble::clearFaults() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_readFaults.clear();
    m_writeFaults.clear();
    m_controlFaults = 0;
    m_accessesBeforeFault.reset();
}

void DeviceDouble::setFailedReadValue(uint32_t value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_failedReadValue = value;
}

// Setting even an empty vector makes calibration data present, so readCalibrationData then
// succeeds.
void DeviceDouble::setCalibrationData(std::vector<uint8_t> data) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calibration = std::move(data);
}

std::vector<uint8_t> DeviceDouble::calibrationData() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calibration.value_or(std::vector<uint8_t>{});
}

void DeviceDouble::setFirmwareVersion(uint32_t version) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_firmwareVersion = version;
}

void DeviceDouble::setBuildDate(uint32_t date) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_buildDate = date;
}

void DeviceDouble::setDeviceCount(uint32_t count) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_deviceCount = count;
}

std::vector<Interface::InterfaceInitInfo> DeviceDouble::initCalls() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_initCalls;
}

std::vector<Access> DeviceDouble::log() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_log;
}

// Both vectors are cleared together to keep their indices aligned.
void DeviceDouble::clearLog() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_log.clear();
    m_previousValues.clear();
}

// Only successful writes; writeCount below also counts failed ones.
std::vector<Access> DeviceDouble::writes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Access> out;
    for (const Access& a : m_log) {
        if (a.kind == AccessKind::Write && !a.failed) {
            out.push_back(a);
        }
    }
    return out;
}

std::vector<uint32_t> DeviceDouble::writesTo(uint32_t address) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<uint32_t> out;
    for (const Access& a : m_log) {
        if (a.kind == AccessKind::Write && !a.failed && a.address == address) {
            out.push_back(a.value);
        }
    }
    return out;
}

std::vector<uint32_t> DeviceDouble::writesTo(const std::string& reg) const { return writesTo(addressOf(reg)); }

// Counts single and block reads, including failed ones.
size_t DeviceDouble::readCount(uint32_t address) const {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const Access& a : m_log) {
        n += (a.kind == AccessKind::Read || a.kind == AccessKind::BlockRead) && a.address == address;
    }
    return n;
}

size_t DeviceDouble::writeCount(uint32_t address) const {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const Access& a : m_log) {
        n += a.kind == AccessKind::Write && a.address == address;
    }
    return n;
}

// Three cases: an address not in the table prints address and value, a register without fields
// prints its name, and otherwise each field prints its name and value. With changedOnly, a line
// appears only when its value differs from the previous stored value, compared per field for
// registers with fields.
void DeviceDouble::decodeLocked(const Access& access, uint32_t previous, bool changedOnly,
                                std::vector<std::string>& out) const {
    const Names& names = namesLocked();
    auto reg = names.registerByAddress.find(access.address);
    if (reg == names.registerByAddress.end()) {
        if (!changedOnly || previous != access.value) {
            out.push_back(hex(access.address) + " = " + hex(access.value));
        }
        return;
    }
    const std::vector<std::string>& fields = names.fieldsByRegister.at(reg->second);
    if (fields.empty()) {
        if (!changedOnly || previous != access.value) {
            out.push_back(reg->second + " = " + hex(access.value));
        }
        return;
    }
    const Register& r = (*names.map)[reg->second];
    for (const std::string& f : fields) {
        const Register::Field& field = r[f];
        uint32_t now = field.get_bitfield_in_value(access.value);
        if (!changedOnly || field.get_bitfield_in_value(previous) != now) {
            out.push_back(reg->second + "." + f + " = " + hex(now));
        }
    }
}

// m_previousValues[i] holds the value stored before m_log[i], which changedOnly compares against.
std::vector<std::string> DeviceDouble::decodedWrites(bool changedOnly) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> out;
    for (size_t i = 0; i < m_log.size(); ++i) {
        if (m_log[i].kind == AccessKind::Write && !m_log[i].failed) {
            decodeLocked(m_log[i], m_previousValues[i], changedOnly, out);
        }
    }
    return out;
}

// Extracts the field's value from each successful write to the register's address, in order.
std::vector<uint32_t> DeviceDouble::fieldWrites(const std::string& reg, const std::string& field) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const Register& r = (*namesLocked().map)[reg];
    const Register::Field& f = r[field];
    std::vector<uint32_t> out;
    for (const Access& a : m_log) {
        if (a.kind == AccessKind::Write && !a.failed && a.address == r.get_address()) {
            out.push_back(f.get_bitfield_in_value(a.value));
        }
    }
    return out;
}

std::vector<std::string> DeviceDouble::logLines() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> out;
    for (const Access& a : m_log) {
        out.push_back(toString(a));
    }
    return out;
}

// Caller holds m_lock. An address never written or seeded reads as m_unknownReadValue.
uint32_t DeviceDouble::storedLocked(uint32_t address) const {
    auto it = m_registers.find(address);
    return it == m_registers.end() ? m_unknownReadValue : it->second;
}

// Takes the first fault that either has no address or has this access's address, skipping entries
// whose count is 0. A positive count is decremented and the fault erased at zero, so failReads(2,
// 0x10) fails two reads of 0x10. A negative count is never decremented, so it fails every matching
// access.
bool DeviceDouble::takeFault(std::vector<Fault>& faults, std::optional<uint32_t> address) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->address && (!address || *it->address != *address)) {
            continue;
        }
        if (it->remaining == 0) {
            continue;
        }
        if (it->remaining > 0 && --it->remaining == 0) {
            faults.erase(it);
        }
        return true;
    }
    return false;
}

// The counter falls by one per access while above zero; the access that finds it at zero fails and
// ends the countdown.
bool DeviceDouble::takeNumberedFaultLocked() {
    if (!m_accessesBeforeFault) {
        return false;
    }
    if (*m_accessesBeforeFault == 0) {
        m_accessesBeforeFault.reset();
        return true;
    }
    --*m_accessesBeforeFault;
    return false;
}

// The numbered countdown is always stepped first, so each control transfer counts as an access
// even when m_controlFaults also fails it. A negative m_controlFaults fails every transfer.
bool DeviceDouble::takeControlFaultLocked() {
    const bool numbered = takeNumberedFaultLocked();
    const bool counted = m_controlFaults != 0;
    if (m_controlFaults > 0) {
        --m_controlFaults;
    }
    return numbered || counted;
}

// Order: read number, faults, scripted value, done rules, read hook, log. The read number counts
// failed reads too. A failed read yields m_failedReadValue and consumes no scripted value and no
// done-rule read.
bool DeviceDouble::readLocked(AccessKind kind, uint32_t address, uint32_t& value) {
    uint64_t readNumber = ++m_readNumbers[address];
    uint32_t stored = storedLocked(address);
    const bool numbered = takeNumberedFaultLocked();
    if (numbered || takeFault(m_readFaults, address)) {
        value = m_failedReadValue;
        m_log.push_back({kind, address, value, true});
        m_previousValues.push_back(stored);
        return false;
    }
    value = stored;
    auto scripted = m_scripted.find(address);
    if (scripted != m_scripted.end() && !scripted->second.empty()) {
        value = scripted->second.front();
        scripted->second.erase(scripted->second.begin());
    }
    for (DoneRule& rule : m_doneRules) {
        if (rule.address != address) {
            continue;
        }
        bool done = false;
        if (rule.armed) {
            ++rule.readsSinceArmed;
            // A negative reads count never completes. With reads = 2, the first two reads after
            // arming clear the mask bits and the third sets them. An unarmed rule always clears
            // them, whatever is stored.
            done = rule.reads >= 0 && rule.readsSinceArmed > static_cast<uint64_t>(rule.reads);
        }
        value = done ? (value | rule.mask) : (value & ~rule.mask);
    }
    if (m_readHook) {
        // The hook sees the value after scripted reads and done rules, with readNumber counting
        // from 1 per address.
        value = m_readHook(address, value, readNumber);
    }
    m_log.push_back({kind, address, value, false});
    m_previousValues.push_back(stored);
    return true;
}

// The write is logged even when it fails. The write hook, given the new and the previous value,
// decides what is stored.
bool DeviceDouble::writeLocked(uint32_t address, uint32_t value) {
    uint32_t previous = storedLocked(address);
    const bool numbered = takeNumberedFaultLocked();
    bool failed = numbered || takeFault(m_writeFaults, address);
    m_log.push_back({AccessKind::Write, address, value, failed});
    m_previousValues.push_back(previous);
    // Only a numbered fault from loseAcknowledgement lets a failed write store its value; the
    // method still returns false, and its arming of done rules still happens.
    if (failed && !(numbered && m_numberedFaultLands)) {
        return false;
    }
    m_registers[address] = m_writeHook ? m_writeHook(address, value, previous) : value;
    for (DoneRule& rule : m_doneRules) {
        if (rule.armedByWrite && *rule.armedByWrite == address) {
            rule.armed = true;
            rule.readsSinceArmed = 0;
        }
    }
    return !failed;
}

bool DeviceDouble::isConnected() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_connected;
}

void DeviceDouble::initByCamera(const InterfaceInitInfo& info) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_initCalls.push_back(info);
}

// The first failed read discards the values already read and returns an empty vector; the log
// keeps the reads that succeeded.
std::vector<uint32_t> DeviceDouble::readRegister(uint32_t address, int count) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<uint32_t> values;
    for (int i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (!readLocked(AccessKind::BlockRead, address + static_cast<uint32_t>(i) * m_blockStride, value)) {
            return {};
        }
        values.push_back(value);
    }
    return values;
}

// Failure is not reported; the value is m_failedReadValue, which readLocked set.
uint32_t DeviceDouble::readRegister(uint32_t address) {
    uint32_t value = 0;
    tryReadRegister(address, value);
    return value;
}

bool DeviceDouble::tryReadRegister(uint32_t address, uint32_t& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    return readLocked(AccessKind::Read, address, value);
}

void DeviceDouble::writeRegister(uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(m_lock);
    writeLocked(address, value);
}

bool DeviceDouble::tryWriteRegister(uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(m_lock);
    return writeLocked(address, value);
}

namespace {
// Control-transfer methods return 0 on success and this on failure.
constexpr uint32_t CONTROL_FAILED = 1;
}

// The log records the length as its value and 0 as the previous value. The buffer is filled from
// the stored block and padded with zeros past its end; a null buffer is not touched.
uint32_t DeviceDouble::readRegisterWithControlTransfer(uint32_t address, uint8_t* data, uint16_t length) {
    std::lock_guard<std::mutex> lock(m_lock);
    bool failed = takeControlFaultLocked();
    m_log.push_back({AccessKind::ControlBlockRead, address, length, failed});
    m_previousValues.push_back(0);
    if (failed) {
        return CONTROL_FAILED;
    }
    auto it = m_controlBlocks.find(address);
    for (uint16_t i = 0; data != nullptr && i < length; ++i) {
        data[i] = it != m_controlBlocks.end() && i < it->second.size() ? it->second[i] : 0;
    }
    return 0;
}

// A failed read logs 0 and leaves value unchanged.
uint32_t DeviceDouble::readRegisterWithControlTransfer(uint32_t address, uint32_t& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    bool failed = takeControlFaultLocked();
    auto it = m_controlRegisters.find(address);
    uint32_t stored = it == m_controlRegisters.end() ? m_unknownReadValue : it->second;
    m_log.push_back({AccessKind::ControlRead, address, failed ? 0 : stored, failed});
    m_previousValues.push_back(stored);
    if (failed) {
        return CONTROL_FAILED;
    }
    value = stored;
    return 0;
}

// Replaces any stored block with a copy of the given bytes; a null buffer stores an empty block.
uint32_t DeviceDouble::writeRegisterWithControlTransfer(uint32_t address, uint8_t* data, uint16_t length) {
    std::lock_guard<std::mutex> lock(m_lock);
    bool failed = takeControlFaultLocked();
    m_log.push_back({AccessKind::ControlBlockWrite, address, length, failed});
    m_previousValues.push_back(0);
    if (failed) {
        return CONTROL_FAILED;
    }
    m_controlBlocks[address] = data != nullptr ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>{};
    return 0;
}

uint32_t DeviceDouble::writeRegisterWithControlTransfer(uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(m_lock);
    bool failed = takeControlFaultLocked();
    auto it = m_controlRegisters.find(address);
    m_log.push_back({AccessKind::ControlWrite, address, value, failed});
    m_previousValues.push_back(it == m_controlRegisters.end() ? m_unknownReadValue : it->second);
    if (failed) {
        return CONTROL_FAILED;
    }
    m_controlRegisters[address] = value;
    return 0;
}

// The file is read before locking, so an unreadable file returns false without consuming a fault.
// Counted control faults apply, but the numbered countdown does not, and nothing is logged.
bool DeviceDouble::writeCalibrationFile(std::string path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_controlFaults != 0) {
        if (m_controlFaults > 0) {
            --m_controlFaults;
        }
        return false;
    }
    m_calibration = std::move(bytes);
    return true;
}

bool DeviceDouble::readCalibrationData(std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Missing data also returns false and consumes a counted control fault if one is pending.
    if (!m_calibration || m_controlFaults != 0) {
        if (m_controlFaults > 0) {
            --m_controlFaults;
        }
        return false;
    }
    data = *m_calibration;
    return true;
}

uint32_t DeviceDouble::getFirmwareVersion() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_firmwareVersion;
}

uint32_t DeviceDouble::getBuildDate() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_buildDate;
}

uint32_t DeviceDouble::getDeviceCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_deviceCount;
}

} // namespace quelnor::test
