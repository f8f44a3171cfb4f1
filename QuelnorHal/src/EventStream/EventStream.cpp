/*
 * Queues the buffers a DataTransfer worker delivers so a consumer thread can take them, with two
 * marks on each buffer: whether data was lost before it and whether it begins a new stream. The
 * transfer's gap and new-stream callbacks set pending flags, and the next buffer queued takes
 * them. When the queued bytes would pass the limit, whole buffers are dropped from the front and
 * their marks move onto the next buffer kept. m_queueLock guards the queue, its byte count, the
 * pending flags and the peak count, while m_controlLock serialises start and stop. Once a large
 * backlog drains, the transfer's buffer pool is trimmed.
 */
#include "QuelnorHal/EventStream/EventStream.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "QuelnorBase/Logger.h"

namespace quelnor {

EventStream::EventStream(std::unique_ptr<DataTransfer> transfer) : m_transfer(std::move(transfer)) {
    if (m_transfer) {
        m_transfer->registerNewBufferCallback([this](RawBuffer buffer) { onNewBufferArrived(std::move(buffer)); });
        m_transfer->registerGapCallback([this] { onGap(); });
        m_transfer->registerNewStreamCallback([this] { onNewStream(); });
    } else {
        QN_ERROR("EventStream created without a data transfer");
    }
}

EventStream::~EventStream() {
    // The transfer is stopped before it is released, since its callbacks point back at this
    // object.
    stop();
    m_transfer.reset();
}

void EventStream::start() {
    std::lock_guard<std::mutex> control(m_controlLock);
    std::lock_guard<std::mutex> queue(m_queueLock);
    if (m_running.load() == 1) {
        return; // what is queued is the consumer's: a second start drops none of it
    }
    // Marks and drop counts belong to one run, so a previous run's leftovers are cleared here
    // rather than at stop.
    m_queue.clear();
    m_queuedBytes = 0;
    m_gapPending = false;
    m_newStreamPending = false;
    m_droppedBuffers.store(0);
    m_droppedBytes.store(0);
    if (!m_transfer) {
        QN_ERROR("EventStream has no data transfer to start");
        return;
    }
    // Both locks are held across the start, so a callback from the new worker waits until
    // m_running reads 1 and its buffer is kept.
    m_transfer->start();
    m_running.store(1);
}

void EventStream::stop() {
    std::lock_guard<std::mutex> control(m_controlLock);
    if (m_transfer) {
        m_transfer->stop();
    }
    {
        // What the worker delivered up to its end stays queued for the consumer; start empties it.
        std::lock_guard<std::mutex> queue(m_queueLock);
        // The flag changes under the queue lock, so a waiter in waitNextBuffer cannot test its
        // predicate between this store and the notify and miss the wake-up.
        m_running.store(0);
    }
    m_bufferSignal.notify_all();
}

void EventStream::onNewBufferArrived(RawBuffer buffer) {
    bool warn = false;
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        if (m_running.load() != 1 || !buffer || buffer->empty()) {
            return;
        }
        const uint64_t size = buffer->size();
        bool dropped = false;
        bool droppedNewStream = false; // a dropped buffer began a new stream: the next one kept begins it now
        // The oldest go first, whole buffers only: the decoder resynchronises at the gap mark.
        while (!m_queue.empty() && m_queuedBytes + size > m_limitBytes) {
            const uint64_t oldest = m_queue.front().buffer->size();
            droppedNewStream = droppedNewStream || m_queue.front().newStream;
            m_queuedBytes -= oldest;
            m_queue.pop_front();
            warn = countDropLocked(oldest) || warn;
            dropped = true;
        }
        if (dropped && !m_queue.empty()) {
            m_queue.front().gapBefore = true;
            m_queue.front().newStream = m_queue.front().newStream || droppedNewStream;
            droppedNewStream = false;
        }
        // The new buffer carries the gap mark when a gap is pending or when every queued buffer
        // was dropped, leaving no front entry to carry it.
        m_queue.push_back(Entry{std::move(buffer), m_gapPending || (dropped && m_queue.empty()),
                                m_newStreamPending || droppedNewStream});
        m_queuedBytes += size;
        m_peakBuffers = std::max(m_peakBuffers, m_queue.size());
        m_gapPending = false;
        m_newStreamPending = false;
    }
    m_bufferSignal.notify_one();
    if (warn) {
        warnDrops();
    }
}

// The caller holds m_queueLock. Returns true at most once per DROP_WARN_PERIOD_MS, and a default
// time point means no warning yet, so the first drop always warns. The warning itself is logged
// outside the lock.
bool EventStream::countDropLocked(uint64_t bytes) {
    m_droppedBuffers.fetch_add(1);
    m_droppedBytes.fetch_add(bytes);
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastDropWarning < std::chrono::milliseconds(DROP_WARN_PERIOD_MS) &&
        m_lastDropWarning != std::chrono::steady_clock::time_point{}) {
        return false;
    }
    m_lastDropWarning = now;
    return true;
}

void EventStream::warnDrops() {
    QN_WARN("Event stream dropped %llu buffers (%llu bytes) since its start: the consumer falls behind",
            static_cast<unsigned long long>(m_droppedBuffers.load()),
            static_cast<unsigned long long>(m_droppedBytes.load()));
}

// Drops the whole queue. The dropped entries' new-stream marks and a gap mark stay pending for the
// next buffer delivered. The buffers are released and the pool trimmed only after the lock is let
// go.
void EventStream::dropQueued() {
    bool warn = false;
    std::deque<Entry> dropped;
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        for (const Entry& entry : m_queue) {
            warn = countDropLocked(entry.buffer->size()) || warn;
            m_newStreamPending = m_newStreamPending || entry.newStream;
        }
        dropped.swap(m_queue);
        m_queuedBytes = 0;
        m_gapPending = m_gapPending || !dropped.empty();
    }
    dropped.clear();
    if (m_transfer) {
        m_transfer->trimBufferPool();
    }
    if (warn) {
        warnDrops();
    }
}

void EventStream::setQueueLimitBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> queue(m_queueLock);
    m_limitBytes = bytes;
}

uint64_t EventStream::getQueueLimitBytes() const {
    std::lock_guard<std::mutex> queue(m_queueLock);
    return m_limitBytes;
}

uint64_t EventStream::getQueuedBytes() const {
    std::lock_guard<std::mutex> queue(m_queueLock);
    return m_queuedBytes;
}

uint64_t EventStream::getDroppedBuffers() const { return m_droppedBuffers.load(); }

uint64_t EventStream::getDroppedBytes() const { return m_droppedBytes.load(); }

void EventStream::onGap() {
    std::lock_guard<std::mutex> queue(m_queueLock);
    if (m_running.load() == 1) {
        m_gapPending = true;
    }
}

void EventStream::onNewStream() {
    std::lock_guard<std::mutex> queue(m_queueLock);
    if (m_running.load() == 1) {
        m_newStreamPending = true;
    }
}

// Returns 1 while a buffer is queued, even after stop. It returns -1 on timeout, or on stop with
// nothing queued.
int16_t EventStream::waitNextBuffer() {
    std::unique_lock<std::mutex> queue(m_queueLock);
    m_bufferSignal.wait_for(queue, std::chrono::milliseconds(WAIT_TIMEOUT_MS),
                            [this] { return !m_queue.empty() || m_running.load() == 0; });
    return m_queue.empty() ? -1 : 1;
}

std::optional<RawBuffer> EventStream::getLatestBuffer() {
    bool gapBefore = false;
    return getLatestBuffer(gapBefore);
}

std::optional<RawBuffer> EventStream::getLatestBuffer(bool& gapBefore) {
    bool newStream = false;
    std::optional<RawBuffer> buffer = getLatestBuffer(gapBefore, newStream);
    // Without the new-stream mark a new stream must at least not be decoded as a continuation.
    gapBefore = gapBefore || newStream;
    return buffer;
}

std::optional<RawBuffer> EventStream::getLatestBuffer(bool& gapBefore, bool& newStream) {
    bool trim = false;
    Entry front;
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        gapBefore = false;
        newStream = false;
        if (m_queue.empty()) {
            return std::nullopt;
        }
        front = std::move(m_queue.front());
        m_queue.pop_front();
        m_queuedBytes -= front.buffer->size();
        // The peak is reset, so each backlog trims the pool only once, when the queue first drains
        // after growing past TRIM_AFTER_BUFFERS.
        if (m_queue.empty() && m_peakBuffers > TRIM_AFTER_BUFFERS) {
            m_peakBuffers = 0;
            trim = true;
        }
    }
    gapBefore = front.gapBefore;
    newStream = front.newStream;
    if (trim && m_transfer) {
        // The backlog is gone: the buffers it made the pool grow by go back to the system.
        m_transfer->trimBufferPool();
    }
    return std::move(front.buffer);
}

} // namespace quelnor
