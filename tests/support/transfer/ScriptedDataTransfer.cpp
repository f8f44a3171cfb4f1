/*
 * Stands in for a device transport under a DataTransfer. Tests queue payloads, or switch on
 * endless counted payloads, and each run_impl call on the base's worker thread takes one, copies
 * it into a pooled buffer and hands it to transferData. One mutex guards all shared state. One
 * condition variable wakes the worker when work or a stop arrives, and wakes waitDelivered callers
 * when a delivery is counted. start_impl clears the stop flag and stop_impl sets it, so a stopped
 * worker returns at once from its wait.
 */
#include "transfer/ScriptedDataTransfer.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace quelnor::test {

namespace {

// Uses the per-thread CPU clock, so time the worker spends blocked in a wait adds nothing. Seconds
// and scaled nanoseconds are summed: 2 s and 500000000 ns give 2.5.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace

// The base takes the same three values in a different order: raw event size, drop policy, buffer
// size.
ScriptedDataTransfer::ScriptedDataTransfer(uint32_t bufferSize, bool dropWhenNoBuffer, uint32_t rawEventSizeBytes)
    : DataTransfer(rawEventSizeBytes, dropWhenNoBuffer, bufferSize) {}

// Calls the base's stop() while this object's mutex, condition variable and queues still exist.
ScriptedDataTransfer::~ScriptedDataTransfer() { stop(); }

void ScriptedDataTransfer::script(std::vector<std::vector<uint8_t>> payloads) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& payload : payloads) {
            m_script.push_back(std::move(payload));
            // Only the first payload of a batch takes a pending new-stream mark, because the flag
            // is cleared right after. Scripting {{1},{2}} after scriptNewStream marks {1} alone.
            m_newStreamBefore.push_back(m_newStreamNext);
            m_newStreamNext = false;
        }
    }
    m_changed.notify_all();
}

void ScriptedDataTransfer::setEndless(bool endless, size_t endlessSize) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_endless = endless;
        // Never below 8 bytes, so the 64-bit counter fits: a request of 4 becomes 8.
        m_endlessSize = endlessSize < sizeof(uint64_t) ? sizeof(uint64_t) : endlessSize;
    }
    m_changed.notify_all();
}

void ScriptedDataTransfer::failNextStart(std::string message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startFailure = std::move(message);
}

int ScriptedDataTransfer::startImplCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_startImplCalls;
}

int ScriptedDataTransfer::stopImplCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopImplCalls;
}

uint64_t ScriptedDataTransfer::delivered() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delivered;
}

uint64_t ScriptedDataTransfer::dropped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

bool ScriptedDataTransfer::waitDelivered(uint64_t n, double seconds) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns false if the time runs out with fewer than n delivered. The predicate is checked
    // again on every wake.
    return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_delivered >= n; });
}

bool ScriptedDataTransfer::scriptEmpty() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_script.empty();
}

void ScriptedDataTransfer::start_impl() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_startImplCalls;
    // A failure fires once: it is cleared before throwing, so the following start succeeds.
    if (m_startFailure) {
        const std::string message = *m_startFailure;
        m_startFailure.reset();
        throw std::runtime_error(message);
    }
    // Cleared so that a worker restarted after stop_impl delivers again.
    m_stopping = false;
}

void ScriptedDataTransfer::stop_impl() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_stopImplCalls;
        m_stopping = true;
    }
    m_changed.notify_all();
}

void ScriptedDataTransfer::scriptNewStream() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_newStreamNext = true;
}

void ScriptedDataTransfer::run_impl() {
    std::vector<uint8_t> payload;
    // Waiting takes no CPU time: what is measured from here is the delivery's own.
    const double start = threadCpuSeconds();
    bool newStream = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The stop flag is tested first below, so a stop wins even with payloads queued or endless
        // mode on.
        m_changed.wait(lock, [&] { return m_stopping || m_endless || !m_script.empty(); });
        if (m_stopping) {
            return;
        }
        if (m_endless) {
            // The bytes after the counter stay zero, since payload was empty before this resize.
            payload.resize(m_endlessSize);
            const uint64_t counter = m_counter++;
            std::memcpy(payload.data(), &counter, sizeof(counter));
        } else {
            payload = std::move(m_script.front());
            m_script.pop_front();
            newStream = m_newStreamBefore.front();
            m_newStreamBefore.pop_front();
        }
    }
    // Reported outside the lock, before the payload it precedes.
    if (newStream) {
        transferNewStream();
    }
    // As a transport does: a pooled buffer, filled, cut to what arrived, handed on.
    RawBuffer buffer = createBuffer(getBufferSize());
    buffer->resize(payload.size());
    if (!payload.empty()) {
        std::memcpy(buffer->data(), payload.data(), payload.size());
    }
    // Freeing the payload counts as part of the measured script cost.
    payload = std::vector<uint8_t>();
    const double spent = threadCpuSeconds() - start;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scriptCpuSeconds += spent;
    }
    // Called without m_mutex held, so other members stay callable while transferData runs.
    const bool wasDropped = transferData(std::move(buffer));
    count(wasDropped);
}

void ScriptedDataTransfer::flush() {}

double ScriptedDataTransfer::scriptCpuSeconds() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scriptCpuSeconds;
}

// Wakes waitDelivered callers. The drop count rises only for buffers that transferData reported
// dropped.
void ScriptedDataTransfer::count(bool wasDropped) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_delivered;
        m_dropped += wasDropped ? 1 : 0;
    }
    m_changed.notify_all();
}

} // namespace quelnor::test
