/*
 * Runs a device stream on one worker thread: start calls the derived start_impl and then loops
 * run_impl until the state leaves RUNNING, and stop calls stop_impl, sets STOPPED and joins. Start
 * and stop are serialised by the lifecycle lock, and each is a no-op when the worker is already in
 * the matching condition. Received buffers go to the registered new-buffer callback through
 * transferData, which may drop them and report a gap instead. Callbacks are swapped under their
 * own lock.
 */
#include "QuelnorHal/EventStream/DataTransfer.h"

#include <utility>

#include "QuelnorBase/Logger.h"

namespace quelnor {

DataTransfer::DataTransfer(uint32_t rawEventSizeBytes, bool dropWhenNoBuffer, uint32_t bufferSize)
    : m_rawEventSizeBytes(rawEventSizeBytes),
      m_dropWhenNoBuffer(dropWhenNoBuffer),
      m_bufferSize(bufferSize),
      m_bufferPool(POOL_BUFFERS, false, static_cast<size_t>(bufferSize)) {}

DataTransfer::~DataTransfer() {
    // Owners stop a transfer before destroying it; this only keeps a forgotten worker from
    // terminating the process. The derived steps are gone by now, so only the loop is ended.
    if (m_worker.joinable()) {
        QN_ERROR("DataTransfer destroyed while its worker runs");
        setState(STATE_STOPPED);
        m_wakeUp.notify_all();
        m_worker.join();
    }
}

void DataTransfer::start() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    // A second start while the worker exists does nothing, so at most one worker runs.
    if (m_worker.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        // RUNNING is stored before start_impl and before the thread exists, so the loop's first
        // check passes; if start_impl throws, the state returns to STOPPED and no thread is
        // created.
        m_state.store(STATE_RUNNING);
    }
    try {
        start_impl();
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_state.store(STATE_STOPPED);
        throw;
    }
    m_worker = std::thread([this] { workerLoop(); });
    m_wakeUp.notify_all();
}

void DataTransfer::stop() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    if (!m_worker.joinable()) {
        return;
    }
    // stop_impl runs while the worker may still be inside run_impl; the join then waits for that
    // call to return.
    stop_impl();
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_state.store(STATE_STOPPED);
    }
    m_wakeUp.notify_all();
    m_worker.join();
}

void DataTransfer::workerLoop() {
    // The state is checked only between run_impl calls, so a stop takes effect once the current
    // call returns.
    while (m_state.load() == STATE_RUNNING) {
        run_impl();
    }
}

void DataTransfer::registerNewBufferCallback(NewBufferCallback callback) {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_newBufferCallback = std::move(callback);
}

void DataTransfer::registerGapCallback(GapCallback callback) {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_gapCallback = std::move(callback);
}

void DataTransfer::transferGap() {
    GapCallback callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        // Copied under the lock and called outside it, so a callback may register another callback
        // without deadlocking.
        callback = m_gapCallback;
    }
    if (callback) {
        callback();
    }
}

void DataTransfer::registerNewStreamCallback(NewStreamCallback callback) {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_newStreamCallback = std::move(callback);
}

void DataTransfer::transferNewStream() {
    NewStreamCallback callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        callback = m_newStreamCallback;
    }
    if (callback) {
        callback();
    }
}

// Trims to POOL_BUFFERS, the same count the pool was built with.
void DataTransfer::trimBufferPool() { m_bufferPool.trim(POOL_BUFFERS); }

size_t DataTransfer::freePooledBuffers() const { return m_bufferPool.size(); }

// An unbounded pool always counts as having a buffer.
bool DataTransfer::hasAvailableBuffer() const { return !m_bufferPool.isBounded() || !m_bufferPool.empty(); }

RawBuffer DataTransfer::createBuffer(const uint64_t& size) { return m_bufferPool.acquire(static_cast<size_t>(size)); }

void DataTransfer::stop_impl() {}

bool DataTransfer::transferData(RawBuffer buffer) {
    // True means the buffer was dropped; false means it was handed on, or was null or empty and
    // ignored.
    if (m_dropWhenNoBuffer && !hasAvailableBuffer()) {
        transferGap(); // what follows must not be decoded as a continuation of what came before
        return true;
    }
    if (buffer && !buffer->empty()) {
        NewBufferCallback callback;
        {
            std::lock_guard<std::mutex> lock(m_callbackLock);
            callback = m_newBufferCallback;
        }
        if (callback) {
            callback(std::move(buffer));
        }
    }
    return false;
}

uint32_t DataTransfer::getRawEventSizeBytes() const { return m_rawEventSizeBytes; }

uint32_t DataTransfer::getBufferSize() const { return m_bufferSize; }

int32_t DataTransfer::getState() const { return m_state.load(); }

void DataTransfer::setState(int32_t state) { m_state.store(state); }

bool DataTransfer::isRunning() const { return m_state.load() == STATE_RUNNING; }

} // namespace quelnor
