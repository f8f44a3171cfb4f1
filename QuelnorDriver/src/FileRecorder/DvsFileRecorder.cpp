#include "QuelnorDriver/FileRecorder/DvsFileRecorder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "QuelnorBase/Logger.h"
#include "QuelnorBase/Utils/FuncUtils.h"

namespace quelnor {

namespace {

namespace fs = std::filesystem;

// Room above a full block for the raw buffer that fills it, so appending rarely reallocates.
constexpr size_t BLOCK_HEADROOM = 262144;
// Free blocks the writing threads keep ready, so the camera thread seldom meets a new block whose
// memory has never been touched.
constexpr size_t SPARE_BLOCKS = 8;
constexpr size_t COPY_CHUNK_SIZE = 1048576;
// Room for the pieces of one block of whole raw buffers, so handing one over seldom reallocates.
constexpr size_t BLOCK_PIECES = 32;
// New files and folders: what the user's umask leaves of these.
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t NEW_FOLDER_MODE = 0777;
// Files the recorder makes for itself: only a new file, never through a link.
constexpr int EXCLUSIVE_CREATE = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// How much of a left-over segment is read to find its header's times.
constexpr size_t HEADER_PEEK_BYTES = 4096;
// Folders tried for one move of left-over segments, when the names with the time are taken.
constexpr int MAX_FOLDER_TRIES = 100;
constexpr const char* DATE_KEY = "% date ";
constexpr const char* START_KEY = "% dvs_start_timestamp ";

// A buffer worth holding instead of copying: large, and not mostly empty room the hold would keep.
bool worthHolding(const std::vector<uint8_t>& buffer) {
    return buffer.size() >= DvsFileRecorder::REFERENCE_MIN_BYTES && buffer.size() * 2 >= buffer.capacity();
}

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes all of `parts` at the file position, or at `offset` when it is not negative; 0 or the errno.
// `written` (when given) counts the bytes that went.
int writeParts(int fd, std::vector<iovec> parts, off_t offset = -1, uint64_t* written = nullptr) {
    size_t first = 0;
    while (first < parts.size()) {
        const int count = static_cast<int>(std::min<size_t>(parts.size() - first, IOV_MAX));
        const ssize_t n = offset >= 0 ? ::pwritev(fd, &parts[first], count, offset) : ::writev(fd, &parts[first], count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        if (offset >= 0) {
            offset += n;
        }
        if (written != nullptr) {
            *written += static_cast<uint64_t>(n);
        }
        size_t left = static_cast<size_t>(n);
        while (first < parts.size() && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (left > 0) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return 0;
}

int writeText(int fd, const std::string& text) {
    return writeParts(fd, {iovec{const_cast<char*>(text.data()), text.size()}});
}

// Closes and forgets the descriptor; 0 or the errno of a failed close.
int closeFile(int& fd) {
    if (fd < 0) {
        return 0;
    }
    const int result = ::close(fd);
    fd = -1;
    return result == 0 || errno == EINTR ? 0 : errno;
}

// Only ASCII letters, digits, '-' and '_' of a serial number go into a file name.
std::string cleanSerial(const std::string& serial) {
    std::string clean = serial;
    for (char& c : clean) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (!kept) {
            c = '_';
        }
    }
    return clean;
}

// The value of a "% key value" line in a header text; empty when there is none.
std::string headerValue(const std::string& text, const std::string& key) {
    size_t at = text.rfind(key, 0) == 0 ? 0 : text.find("\n" + key);
    if (at == std::string::npos) {
        return {};
    }
    at += text[at] == '\n' ? key.size() + 1 : key.size();
    const size_t end = text.find('\n', at);
    return end == std::string::npos ? std::string() : text.substr(at, end - at);
}

std::string localTimeForName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
    return text;
}

} // namespace

DvsFileRecorder::DvsFileRecorder() = default;

DvsFileRecorder::~DvsFileRecorder() {
    if (recording) {
        stopRecording();
    }
    std::lock_guard<std::mutex> control(controlMutex);
    joinAppendThread();
    stopCacheThread();
    deleteCacheFiles();
    if (writerThread.joinable()) {
        writerThread.join();
    }
    closeFile(outputFd);
}

void DvsFileRecorder::setTimestampCallback(TimestampCallback callback) {
    auto shared = callback ? std::make_shared<const TimestampCallback>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> lock(settingsMutex);
    timestampCallback = std::move(shared);
}

void DvsFileRecorder::setFileInfo(const DvsFileInfo& info) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    fileInfo = info;
}

void DvsFileRecorder::setHeaderMaker(HeaderMaker maker) {
    auto shared = maker ? std::make_shared<const HeaderMaker>(std::move(maker)) : nullptr;
    std::lock_guard<std::mutex> lock(settingsMutex);
    headerMaker = std::move(shared);
}

bool DvsFileRecorder::isRecording() const { return recording || cacheLoopRunning; }

bool DvsFileRecorder::isTakingData() const { return takingData; }

bool DvsFileRecorder::isHealthy() const { return !failed; }

std::string DvsFileRecorder::headerStartingAt(bool timed, uint64_t start) {
    DvsFileInfo info;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        info = fileInfo;
    }
    if (timed) {
        info.dvsStartTimestamp = start;
    }
    return makeHeader(info);
}

std::string DvsFileRecorder::makeHeader(const DvsFileInfo& info) {
    std::shared_ptr<const HeaderMaker> maker;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        maker = headerMaker;
    }
    if (maker) {
        return (*maker)(info);
    }
    DvsFileInfo copy = info;
    return generateDvsFileHeader(copy);
}

// ---------------------------------------------------------------------------------------------
// Failures

bool DvsFileRecorder::claimFailure() { return !failureClaimed.exchange(true); }

void DvsFileRecorder::publishFailure() {
    {
        std::lock_guard<std::mutex> lock(failureMutex);
        failed = true;
    }
    failureCondition.notify_all();
}

void DvsFileRecorder::awaitFailurePublished() {
    std::unique_lock<std::mutex> lock(failureMutex);
    failureCondition.wait(lock, [this] { return !failureClaimed || failed; });
}

void DvsFileRecorder::stopTakingData() {
    std::lock_guard<std::mutex> lock(blockMutex);
    sink = Sink::None;
    takingData = false;
    currentBlock = Block{};
}

void DvsFileRecorder::reportFailure(const std::string& action, const std::string& path, const std::string& cause,
                                    int cutFd, uint64_t cutSize) {
    const bool first = claimFailure();
    if (first) {
        stopTakingData();
    }
    if (cutFd >= 0) {
        // The file keeps only what is whole, so it reads back (also after a crash from here on).
        struct stat status {};
        if (::fstat(cutFd, &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<uint64_t>(status.st_size) > cutSize && ::ftruncate(cutFd, static_cast<off_t>(cutSize)) != 0) {
            QN_ERROR("Failed to cut back recording file %s: %s", path.c_str(), errorText(errno).c_str());
        }
    }
    if (first) {
        QN_ERROR("Failed to %s %s: %s; the recording stops there", action.c_str(), path.c_str(), cause.c_str());
        publishFailure();
    }
}

void DvsFileRecorder::reportOverflow() {
    uint64_t behind = 0;
    uint64_t limit = 0;
    {
        std::lock_guard<std::mutex> block(blockMutex);
        std::lock_guard<std::mutex> lock(mutex);
        behind = overflowBytes;
        limit = queueLimit;
    }
    QN_ERROR("Recording %s: the writer fell behind the stream by %llu bytes (limit %llu); the recording stops there",
             outputPath.c_str(), static_cast<unsigned long long>(behind), static_cast<unsigned long long>(limit));
    publishFailure();
}

// ---------------------------------------------------------------------------------------------
// Blocks

void DvsFileRecorder::ensurePool() {
    {
        std::lock_guard<std::mutex> lock(blockMutex);
        if (bufferPool) {
            return;
        }
    }
    // Made at full size, so their memory is touched here and not on the camera thread's first pass.
    auto pool = std::make_unique<ObjectPool<std::vector<uint8_t>>>(POOL_BLOCKS, false, BLOCK_SIZE + BLOCK_HEADROOM);
    std::lock_guard<std::mutex> lock(blockMutex);
    if (!bufferPool) {
        bufferPool = std::move(pool);
    }
}

void DvsFileRecorder::releasePool() {
    std::unique_ptr<ObjectPool<std::vector<uint8_t>>> pool;
    {
        std::lock_guard<std::mutex> lock(blockMutex);
        currentBlock = Block{};
        pool.swap(bufferPool);
    }
}

DvsFileRecorder::Piece DvsFileRecorder::takeBlock() {
    Piece block = bufferPool->acquire();
    block->clear();
    block->reserve(BLOCK_SIZE + BLOCK_HEADROOM);
    return block;
}

void DvsFileRecorder::keepSpareBlocks() {
    // Blocks made while a backlog waited go back to the system once it is written.
    bufferPool->trim(POOL_BLOCKS);
    if (bufferPool->size() >= SPARE_BLOCKS) {
        return;
    }
    std::vector<Piece> spare;
    while (spare.size() < SPARE_BLOCKS) {
        Piece block = bufferPool->acquire();
        if (block->capacity() < BLOCK_SIZE + BLOCK_HEADROOM) {
            block->resize(BLOCK_SIZE + BLOCK_HEADROOM);  // touches every page
        }
        block->clear();
        spare.push_back(std::move(block));
    }
    // Dropping them hands them back to the pool.
}

uint64_t DvsFileRecorder::eventTime(bool& timed) {
    std::shared_ptr<const TimestampCallback> callback;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        callback = timestampCallback;
    }
    timed = static_cast<bool>(callback);
    if (callback) {
        return (*callback)();
    }
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

void DvsFileRecorder::stampLocked() {
    // The camera hands each buffer over before decoding it: the time now is that of the block's first byte.
    currentBlock.start = eventTime(currentBlock.timed);
    currentBlock.began = Clock::now();
}

bool DvsFileRecorder::handOverLocked(bool& warnDrop) {
    if (currentBlock.bytes == 0) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (sink == Sink::Cache) {
            warnDrop = dropOldestLocked(currentBlock.bytes) || warnDrop;
        } else if (sink == Sink::Direct && queuedBytes + currentBlock.bytes > queueLimit) {
            // Going on after a dropped block would leave a hole no reader can tell from a quiet scene:
            // the recording rather ends here, whole up to this point.
            if (claimFailure()) {
                overflowBytes = queuedBytes + currentBlock.bytes;
                sink = Sink::None;
                takingData = false;
                currentBlock = Block{};
                return false;
            }
        }
        queuedBytes += currentBlock.bytes;
        blockQueue.push_back(std::move(currentBlock));
    }
    condition.notify_one();
    currentBlock = Block{};
    currentBlock.pieces.reserve(BLOCK_PIECES);
    return true;
}

void DvsFileRecorder::afterHandOver(bool kept, bool warnDrop) {
    if (!kept) {
        reportOverflow();
    }
    if (warnDrop) {
        QN_WARN("Recorder cache falls behind the stream: %llu blocks (%llu bytes) dropped so far",
                static_cast<unsigned long long>(droppedBlocks.load()),
                static_cast<unsigned long long>(droppedBytes.load()));
    }
}

bool DvsFileRecorder::dropOldestLocked(uint64_t bytes) {
    bool warn = false;
    while (!blockQueue.empty() && queuedBytes + bytes > queueLimit) {
        const uint64_t size = blockQueue.front().bytes;
        queuedBytes -= size;
        blockQueue.pop_front();
        gapBeforeQueue = true;
        droppedBlocks.fetch_add(1);
        droppedBytes.fetch_add(size);
        const auto now = Clock::now();
        if (lastDropWarning == Clock::time_point{} ||
            now - lastDropWarning >= std::chrono::milliseconds(DROP_WARN_PERIOD_MS)) {
            lastDropWarning = now;
            warn = true;
        }
    }
    return warn;
}

void DvsFileRecorder::setQueueLimitBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    queueLimit = bytes;
}

uint64_t DvsFileRecorder::getDroppedBlocks() const { return droppedBlocks.load(); }

uint64_t DvsFileRecorder::getDroppedBytes() const { return droppedBytes.load(); }

uint64_t DvsFileRecorder::getQueuedBytes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queuedBytes;
}

void DvsFileRecorder::resetBuffers() {
    std::lock_guard<std::mutex> block(blockMutex);
    currentBlock = Block{};
    currentBlock.pieces.reserve(BLOCK_PIECES);
    std::lock_guard<std::mutex> lock(mutex);
    blockQueue.clear();
    queuedBytes = 0;
    gapBeforeQueue = false;
}

void DvsFileRecorder::notifyNewStream() {
    bool kept = true;
    bool warn = false;
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(blockMutex);
        if (sink == Sink::Cache) {
            // The ring forgets the earlier stream, a recording from it ends, where this block begins.
            kept = handOverLocked(warn);
            currentBlock.newStream = true;
        } else if (sink == Sink::Direct && directWritten) {
            // What the file holds of the earlier stream goes to it whole; nothing after it does.
            kept = handOverLocked(warn);
            if (kept && claimFailure()) {
                sink = Sink::None;
                takingData = false;
                currentBlock = Block{};
                ended = true;
            }
        }
    }
    afterHandOver(kept, warn);
    if (ended) {
        endAtNewStream();
    }
}

void DvsFileRecorder::endAtNewStream() {
    QN_WARN("Recording %s ends where the camera's stream starts again (the camera restarted or was started "
            "again): a file holds one stream",
            outputPath.c_str());
    publishFailure();
}

void DvsFileRecorder::writeData(const std::vector<uint8_t>& bytes) {
    bool kept = true;
    bool warn = false;
    {
        std::lock_guard<std::mutex> lock(blockMutex);
        if (sink == Sink::None) {
            return;  // after a stop: these bytes belong to no recording
        }
        directWritten = directWritten || (sink == Sink::Direct && !bytes.empty());
        kept = copyLocked(bytes, warn);
    }
    afterHandOver(kept, warn);
}

void DvsFileRecorder::writeData(const RawBuffer& buffer) {
    if (!buffer || buffer->empty()) {
        return;
    }
    bool kept = true;
    bool warn = false;
    {
        std::lock_guard<std::mutex> lock(blockMutex);
        if (sink == Sink::None) {
            return;  // after a stop: these bytes belong to no recording
        }
        directWritten = directWritten || sink == Sink::Direct;
        if (currentBlock.copyOpen || !worthHolding(*buffer)) {
            kept = copyLocked(*buffer, warn);
        } else {
            // Held, not copied: the block keeps at most one copied piece, at its end.
            if (currentBlock.bytes == 0) {
                stampLocked();
            }
            currentBlock.pieces.push_back(buffer);
            currentBlock.bytes += buffer->size();
            kept = handOverIfFullLocked(warn);
        }
    }
    afterHandOver(kept, warn);
}

bool DvsFileRecorder::copyLocked(const std::vector<uint8_t>& bytes, bool& warnDrop) {
    if (bytes.empty()) {
        return true;
    }
    if (currentBlock.bytes == 0) {
        stampLocked();
    }
    if (!currentBlock.copyOpen) {
        currentBlock.pieces.push_back(takeBlock());
        currentBlock.copyOpen = true;
    }
    std::vector<uint8_t>& copy = *currentBlock.pieces.back();
    copy.insert(copy.end(), bytes.begin(), bytes.end());
    currentBlock.bytes += bytes.size();
    return handOverIfFullLocked(warnDrop);
}

bool DvsFileRecorder::handOverIfFullLocked(bool& warnDrop) {
    return currentBlock.bytes > BLOCK_SIZE ? handOverLocked(warnDrop) : true;
}

int DvsFileRecorder::writeBlock(int fd, const Block& block) {
    std::vector<iovec> parts;
    parts.reserve(block.pieces.size());
    for (const Piece& piece : block.pieces) {
        parts.push_back(iovec{piece->data(), piece->size()});
    }
    return writeParts(fd, std::move(parts));
}

std::deque<DvsFileRecorder::Block> DvsFileRecorder::waitForBlocks(bool& stop, bool& gapBefore) {
    constexpr auto HALF_PERIOD = std::chrono::milliseconds(HAND_OVER_PERIOD_MS / 2);
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait_for(lock, HALF_PERIOD, [this] { return !blockQueue.empty() || stopLoop; });
    }
    // A block that has waited long enough goes however little it holds, so a crash loses little of a
    // quiet scene; the camera thread's own hand-over only looks at the size.
    bool kept = true;
    bool warn = false;
    {
        std::lock_guard<std::mutex> block(blockMutex);
        if (sink != Sink::None && currentBlock.bytes > 0 &&
            Clock::now() - currentBlock.began >= std::chrono::milliseconds(HAND_OVER_PERIOD_MS)) {
            kept = handOverLocked(warn);
        }
    }
    afterHandOver(kept, warn);
    std::deque<Block> blocks;
    std::lock_guard<std::mutex> lock(mutex);
    stop = stopLoop;
    gapBefore = gapBeforeQueue && !blockQueue.empty();
    gapBeforeQueue = gapBeforeQueue && blockQueue.empty();
    blocks.swap(blockQueue);
    queuedBytes = 0;
    return blocks;
}

std::string DvsFileRecorder::segmentPath(uint32_t index) {
    std::string serial;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        serial = fileInfo.serialNumber;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return cacheDirectory + "/" + cleanSerial(serial) + "_" + std::to_string(index) + SEGMENT_SUFFIX;
}

// ---------------------------------------------------------------------------------------------
// Direct mode

bool DvsFileRecorder::startRecording(const std::string& path, DvsFileInfo info) {
    std::lock_guard<std::mutex> control(controlMutex);
    if (appending) {
        return false;
    }
    if (recording) {
        QN_WARN("A recording is already running: %s", outputPath.c_str());
        return false;
    }
    joinAppendThread();
    if (writerThread.joinable()) {
        writerThread.join();
    }
    closeFile(outputFd);
    // The application's own path: opened as it names it, and truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, NEW_FILE_MODE);
    if (fd < 0) {
        QN_ERROR("Failed to open recording file: %s", path.c_str());
        return false;
    }
    struct stat status {};
    outputSeekable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    outputFd = fd;
    outputPath = path;
    setFileInfo(info);
    failureClaimed = false;
    failed = false;
    if (cacheMode) {
        // The cache thread goes on writing segments and now keeps every one of them.
        recording = true;
        return true;
    }
    ensurePool();
    resetBuffers();
    recording = true;
    QN_INFO("Start recording file ts: %llu", static_cast<unsigned long long>(info.dvsStartTimestamp));
    // Written now, so the file reads back from the start; written again with the first block's time.
    const std::string header = makeHeader(info);
    const int error = writeText(outputFd, header);
    goodBytes = error == 0 ? header.size() : 0;
    headerProvisional = error == 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopLoop = false;
    }
    writerThread = std::thread(&DvsFileRecorder::recordLoop, this);
    if (error != 0) {
        reportFailure("write", outputPath, errorText(error), outputFd, 0);
        return true;
    }
    std::lock_guard<std::mutex> block(blockMutex);
    sink = Sink::Direct;
    takingData = true;
    directWritten = false;
    return true;
}

bool DvsFileRecorder::rewriteHeader(const Block& first) {
    const std::string header = headerStartingAt(first.timed, first.start);
    // Header and block in one write from the file's start: whatever moment a crash comes, the file
    // holds one header or the other, and a longer old header's end lies under the block's bytes.
    std::vector<iovec> parts{iovec{const_cast<char*>(header.data()), header.size()}};
    for (const Piece& piece : first.pieces) {
        parts.push_back(iovec{piece->data(), piece->size()});
    }
    const uint64_t total = header.size() + first.bytes;
    uint64_t written = 0;
    int error = writeParts(outputFd, std::move(parts), 0, &written);
    if (error == 0 && total < goodBytes && ::ftruncate(outputFd, static_cast<off_t>(total)) != 0) {
        error = errno;
    }
    if (error == 0 && ::lseek(outputFd, static_cast<off_t>(total), SEEK_SET) < 0) {
        error = errno;
    }
    if (error != 0) {
        // The new header went whole: the file is that header; otherwise no header is whole any more.
        const uint64_t whole = written >= header.size() ? header.size() : 0;
        reportFailure("write", outputPath, errorText(error), outputFd, whole);
        return false;
    }
    goodBytes = total;
    return true;
}

void DvsFileRecorder::recordLoop() {
    // Blocks queued before a recording ended for falling behind are whole and go to the file; after a
    // failed write nothing more does.
    bool writeFailed = outputFd < 0 || goodBytes == 0;
    for (;;) {
        bool stop = false;
        bool gap = false; // direct mode drops nothing: it ends instead
        std::deque<Block> blocks = waitForBlocks(stop, gap);
        // The lock is not held here: writeData hands blocks over while this one is on its way to disk.
        for (const Block& block : blocks) {
            if (writeFailed) {
                break;
            }
            if (headerProvisional && outputSeekable) {
                headerProvisional = false;
                writeFailed = !rewriteHeader(block); // the block goes with it
                continue;
            }
            const int error = writeBlock(outputFd, block);
            if (error == 0) {
                goodBytes += block.bytes;
                continue;
            }
            writeFailed = true;
            reportFailure("write", outputPath, errorText(error), outputFd, goodBytes);
        }
        const bool drained = blocks.empty();
        blocks.clear();
        keepSpareBlocks();
        if (stop && drained) {
            break;
        }
    }
    const int error = closeFile(outputFd);
    if (error != 0) {
        reportFailure("close", outputPath, errorText(error));
    }
}

bool DvsFileRecorder::stopRecording() {
    std::lock_guard<std::mutex> control(controlMutex);
    if (appending) {
        return false;
    }
    if (!recording) {
        return true;
    }
    recording = false;
    if (!cacheMode) {
        {
            std::lock_guard<std::mutex> block(blockMutex);
            sink = Sink::None;
            takingData = false;
            bool warn = false;
            handOverLocked(warn); // no limit with the sink closed: the last block always goes
        }
        bool timed = false;
        const uint64_t now = eventTime(timed);
        if (timed) {
            QN_INFO("Stop recording file ts: %llu", static_cast<unsigned long long>(now));
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopLoop = true;
        }
        condition.notify_one();
        if (writerThread.joinable()) {
            writerThread.join();
        }
        releasePool();
        awaitFailurePublished();
        return !failed;
    }
    stopCacheThread();
    joinAppendThread();
    // Read before the append starts: its own failure comes later and shows in isHealthy.
    awaitFailurePublished();
    const bool segmentsWhole = !failed;
    appending = true;
    appendThread = std::thread(&DvsFileRecorder::appendCacheFiles, this);
    return segmentsWhole;
}

// ---------------------------------------------------------------------------------------------
// Cache mode

bool DvsFileRecorder::setFileCacheTime(uint16_t seconds, const std::string& directory) {
    std::lock_guard<std::mutex> control(controlMutex);
    if (recording) {
        // Changing the cache now would split the recording between two writers.
        QN_WARN("The file cache cannot be changed while recording.");
        return false;
    }
    joinAppendThread();
    {
        std::lock_guard<std::mutex> lock(mutex);
        lookForLeftovers = lookForLeftovers || cacheDirectory != directory || !cacheLoopRunning;
        cacheDirectory = directory;
    }
    if (seconds == 0) {
        cacheMode = false;
        stopCacheThread();
        releasePool();
    } else if (!cacheLoopRunning) {
        cacheMode = true;
        cacheSeconds = seconds;
        startCacheThread();
    }
    return true;
}

void DvsFileRecorder::startCacheThread() {
    if (cacheThread.joinable()) {
        cacheThread.join();
    }
    segmentState = SegmentState::None;
    segmentStart = 0;
    segmentIndex = 0;
    ensurePool();
    resetBuffers();
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopLoop = false;
    }
    cacheLoopRunning = true;
    {
        std::lock_guard<std::mutex> block(blockMutex);
        sink = Sink::Cache;
        takingData = true;
    }
    cacheThread = std::thread(&DvsFileRecorder::cacheLoop, this);
}

void DvsFileRecorder::stopCacheThread() {
    cacheLoopRunning = false;
    {
        std::lock_guard<std::mutex> block(blockMutex);
        if (sink == Sink::Cache) {
            sink = Sink::None;
            takingData = false;
            bool warn = false;
            handOverLocked(warn);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopLoop = true;
    }
    condition.notify_one();
    if (cacheThread.joinable()) {
        cacheThread.join();
    }
}

void DvsFileRecorder::joinAppendThread() {
    if (appendThread.joinable()) {
        appendThread.join();
    }
}

void DvsFileRecorder::cacheLoop() {
    deleteCacheFiles();
    takeCareOfLeftovers();
    QN_INFO("Start cache loop");
    for (;;) {
        bool stop = false;
        bool gap = false;
        std::deque<Block> blocks = waitForBlocks(stop, gap);
        if (gap) {
            cacheGap();
        }
        for (const Block& block : blocks) {
            if (block.newStream) {
                cacheNewStream();
            }
            // Only a ring that nothing records may drop and reuse its oldest segment; a recording, and
            // the blocks drained after its stop, keep every segment under names of their own.
            const bool ring = !recording && cacheLoopRunning;
            if (failureClaimed && !ring) {
                continue; // the recording ended at its failure; its later blocks go nowhere
            }
            // A segment holds the blocks whose first byte came within a second of its own first byte.
            if (segmentState == SegmentState::Open && block.start - segmentStart >= SEGMENT_DURATION_US) {
                closeSegment();
                ringFailureLogged = false; // a whole segment again: the next failure is news
                ++segmentIndex;
                if (ring) {
                    CacheFile dropped;
                    bool drop = false;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        if (cacheFiles.size() >= cacheSeconds) {
                            dropped = std::move(cacheFiles.front());
                            cacheFiles.pop_front();
                            drop = true;
                        }
                    }
                    if (drop) {
                        QN_INFO("Delete unused buffer: %s", dropped.path.c_str());
                        removeSegment(dropped); // its name is free for the segment that takes it over
                    }
                }
                if (!ring && segmentIndex < cacheSeconds) {
                    segmentIndex += cacheSeconds;
                    QN_INFO("Save cache file num: %d", static_cast<int>(segmentIndex));
                }
                if (ring && segmentIndex >= cacheSeconds) {
                    segmentIndex = 0;
                }
                segmentName = segmentPath(segmentIndex);
                segmentState = SegmentState::Named;
                QN_INFO("A frame of cache file was saved: %s", segmentName.c_str());
            }
            if (segmentState == SegmentState::None) {
                segmentIndex = 0;
                segmentName = segmentPath(segmentIndex);
                segmentState = SegmentState::Named;
                QN_INFO("Start save cache file: %s", segmentName.c_str());
            }
            if (segmentState == SegmentState::Named && !openSegment(block, ring)) {
                continue;
            }
            writeSegmentBlock(block, ring);
        }
        const bool drained = blocks.empty();
        blocks.clear();
        keepSpareBlocks();
        if (stop && drained) {
            break;
        }
    }
    closeSegment();
    segmentState = SegmentState::None;
    QN_INFO("End cache loop");
}

void DvsFileRecorder::takeCareOfLeftovers() {
    bool scan = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        scan = lookForLeftovers;
        lookForLeftovers = false;
    }
    if (scan) {
        moveLeftoversAside();
    }
}

bool DvsFileRecorder::openSegment(const Block& first, bool ring) {
    takeCareOfLeftovers(); // the folder may have changed since the loop began
    const std::string path = segmentName;
    segmentState = SegmentState::None;
    segmentFd = ::open(path.c_str(), EXCLUSIVE_CREATE, NEW_FILE_MODE);
    if (segmentFd < 0) {
        const int error = errno;
        if (ring) {
            ringFailure("create", path, error);
        } else {
            reportFailure("create", path, errorText(error));
        }
        return false;
    }
    CacheFile file;
    file.path = path;
    file.startTimestamp = first.start;
    file.timed = first.timed;
    struct stat status {};
    if (::fstat(segmentFd, &status) == 0) {
        file.device = status.st_dev;
        file.inode = status.st_ino;
    }
    // A header of its own: a segment left by a crash reads back by itself, with its own time.
    const std::string header = headerStartingAt(first.timed, first.start);
    file.headerBytes = header.size();
    {
        std::lock_guard<std::mutex> lock(mutex);
        cacheFiles.push_back(file);
    }
    segmentStart = first.start;
    segmentState = SegmentState::Open;
    const int error = writeText(segmentFd, header);
    if (error != 0) {
        segmentFailed(ring, error);
        return false;
    }
    return true;
}

void DvsFileRecorder::closeSegment() {
    // The bytes went to the file with each write; a close has nothing left to write.
    closeFile(segmentFd);
    if (segmentState == SegmentState::Open) {
        segmentState = SegmentState::None;
    }
}

bool DvsFileRecorder::writeSegmentBlock(const Block& block, bool ring) {
    const int error = writeBlock(segmentFd, block);
    if (error == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!cacheFiles.empty()) {
            cacheFiles.back().validBytes += block.bytes;
        }
        return true;
    }
    segmentFailed(ring, error);
    return false;
}

void DvsFileRecorder::segmentFailed(bool ring, int error) {
    std::string path;
    uint64_t whole = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!cacheFiles.empty()) {
            path = cacheFiles.back().path;
            whole = cacheFiles.back().headerBytes + cacheFiles.back().validBytes;
            cacheFiles.back().broken = !ring;
        }
    }
    // What is on disk stays whole: a segment read by itself after a crash ends at its last whole block.
    if (::ftruncate(segmentFd, static_cast<off_t>(whole)) != 0) {
        QN_DEBUG("Could not cut back cache file %s", path.c_str());
    }
    closeFile(segmentFd);
    segmentState = SegmentState::None;
    if (ring) {
        ringFailure("write", path, error);
    } else {
        reportFailure("write", path, errorText(error));
    }
}

void DvsFileRecorder::ringFailure(const std::string& action, const std::string& path, int error) {
    if (!ringFailureLogged) {
        QN_ERROR("Failed to %s cache file %s: %s", action.c_str(), path.c_str(), errorText(error).c_str());
        ringFailureLogged = true;
    }
    // What the ring held before the gap is no pre-roll for a later recording.
    deleteCacheFiles();
}

void DvsFileRecorder::cacheNewStream() {
    if (!recording && cacheLoopRunning) {
        cacheGap(); // the ring forgets the earlier stream
        return;
    }
    if (claimFailure()) {
        stopTakingData();
        endAtNewStream();
    }
}

void DvsFileRecorder::cacheGap() {
    if (!recording && cacheLoopRunning) {
        // What the ring held before the gap is no pre-roll for a later recording.
        closeSegment();
        segmentState = SegmentState::None;
        deleteCacheFiles();
        return;
    }
    if (claimFailure()) {
        stopTakingData();
        QN_ERROR("Recording %s lost blocks: the cache disk is slower than the stream; the recording stops there",
                 outputPath.c_str());
        publishFailure();
    }
}

bool DvsFileRecorder::copySegments(const std::deque<CacheFile>& files, uint64_t& whole) {
    const std::string header = headerStartingAt(files.front().timed, files.front().startTimestamp);
    whole = 0;
    if (const int error = writeText(outputFd, header); error != 0) {
        reportFailure("write", outputPath, errorText(error), outputFd, 0);
        return false;
    }
    whole = header.size();
    std::vector<uint8_t> chunk(COPY_CHUNK_SIZE);
    for (const CacheFile& file : files) {
        const int in = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) {
            reportFailure("read", file.path, errorText(errno), outputFd, whole);
            return false;
        }
        struct stat status {};
        if (::fstat(in, &status) != 0 || status.st_dev != file.device || status.st_ino != file.inode) {
            ::close(in);
            reportFailure("read", file.path, "another file took its place", outputFd, whole);
            return false;
        }
        uint64_t at = file.headerBytes;
        uint64_t left = file.validBytes;
        int error = 0;
        while (left > 0 && error == 0) {
            const ssize_t got = ::pread(in, chunk.data(), std::min<uint64_t>(chunk.size(), left), static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                error = got < 0 ? errno : ENODATA;
                break;
            }
            at += static_cast<uint64_t>(got);
            left -= static_cast<uint64_t>(got);
            if (const int written = writeParts(outputFd, {iovec{chunk.data(), static_cast<size_t>(got)}});
                written != 0) {
                ::close(in);
                reportFailure("write", outputPath, errorText(written), outputFd, whole);
                return false;
            }
        }
        ::close(in);
        if (left > 0) {
            // A segment shorter than what was written to it would leave a hole: the file ends before it.
            reportFailure("read", file.path, errorText(error), outputFd, whole);
            return false;
        }
        QN_INFO("app file: %s", file.path.c_str());
        if (file.broken) {
            return true; // the recording ended in this segment
        }
        whole += file.validBytes;
    }
    return true;
}

void DvsFileRecorder::appendCacheFiles() {
    std::deque<CacheFile> files;
    {
        std::lock_guard<std::mutex> lock(mutex);
        files.swap(cacheFiles);
    }
    // Without a recording since the last append the output is not open: the segments go nowhere.
    if (outputFd >= 0) {
        uint64_t whole = 0;
        if (!files.empty()) {
            copySegments(files, whole);
        }
        const int error = closeFile(outputFd);
        if (error != 0) {
            reportFailure("close", outputPath, errorText(error));
        }
    }
    for (const CacheFile& file : files) {
        removeSegment(file);
    }
    startCacheThread();
    appending = false;
}

void DvsFileRecorder::removeSegment(const CacheFile& file) {
    // Only the file that was made: whatever another hand put at its name stays.
    struct stat status {};
    if (::lstat(file.path.c_str(), &status) != 0 || status.st_dev != file.device || status.st_ino != file.inode ||
        ::unlink(file.path.c_str()) != 0) {
        QN_ERROR("Error deleting file: %s", file.path.c_str());
    }
}

void DvsFileRecorder::deleteCacheFiles() {
    std::deque<CacheFile> files;
    {
        std::lock_guard<std::mutex> lock(mutex);
        files.swap(cacheFiles);
    }
    for (const CacheFile& file : files) {
        removeSegment(file);
    }
}

void DvsFileRecorder::moveLeftoversAside() {
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(mutex);
        directory = cacheDirectory;
    }
    std::string serial;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        serial = cleanSerial(fileInfo.serialNumber);
    }
    const std::string prefix = serial + "_";
    const std::string suffix = SEGMENT_SUFFIX;
    struct Leftover {
        std::string name;
        std::string date;   // the header's date: when its first block was written, to the microsecond
        uint64_t start = 0; // the header's start time
        uint64_t index = 0;
    };
    std::vector<Leftover> found;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (number.size() > 9 || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const std::string path = directory + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue; // a link or gone: not a segment of ours
        }
        struct stat status {};
        std::string head(HEADER_PEEK_BYTES, '\0');
        ssize_t got = -1;
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            got = ::pread(fd, head.data(), head.size(), 0);
        }
        ::close(fd);
        if (got < 0) {
            continue;
        }
        head.resize(static_cast<size_t>(got));
        Leftover leftover;
        leftover.name = name;
        leftover.date = headerValue(head, DATE_KEY);
        leftover.start = std::strtoull(headerValue(head, START_KEY).c_str(), nullptr, 10);
        leftover.index = std::stoull(number);
        found.push_back(std::move(leftover));
    }
    if (found.empty()) {
        return;
    }
    std::sort(found.begin(), found.end(), [](const Leftover& a, const Leftover& b) {
        return std::tie(a.date, a.start, a.index) < std::tie(b.date, b.start, b.index);
    });
    const std::string base = directory + "/" + serial + CRASHED_FOLDER_TAG + localTimeForName();
    std::string folder;
    for (int attempt = 0; attempt < MAX_FOLDER_TRIES && folder.empty(); ++attempt) {
        const std::string candidate = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        if (::mkdir(candidate.c_str(), NEW_FOLDER_MODE) == 0) {
            folder = candidate;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (folder.empty()) {
        QN_ERROR("Cache files left by a run that did not end are in %s, and no folder could be made to move "
                 "them to: %s",
                 directory.c_str(), errorText(errno).c_str());
        return;
    }
    std::string moved;
    for (size_t k = 0; k < found.size(); ++k) {
        const std::string from = directory + "/" + found[k].name;
        const std::string to = folder + "/" + serial + "_" + std::to_string(k) + ".raw";
        if (::rename(from.c_str(), to.c_str()) != 0) {
            QN_ERROR("Failed to move cache file %s to %s: %s", from.c_str(), to.c_str(), errorText(errno).c_str());
            continue;
        }
        moved += (moved.empty() ? "" : ", ") + found[k].name + " as " + fs::path(to).filename().string();
    }
    QN_WARN("Cache files left by a run that did not end were moved to %s: %s", folder.c_str(), moved.c_str());
}

} // namespace quelnor
