#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuelnorBase/DvsFileInfo.h"
#include "QuelnorBase/ObjectPool.h"
#include "QuelnorHal/EventStream/RawBuffer.h"

namespace quelnor {

// Writes the raw byte stream of a camera into a raw event file: the text header, then every byte
// handed to writeData between startRecording and stopRecording, unchanged. Both camera families
// record their raw stream through it.
//
// Direct mode: a writer thread appends blocks to the file from the start on.
// Cache mode (setFileCacheTime with seconds > 0): a cache thread keeps writing the stream into
// one-second segment files "<dir>/<serial>_<n>quelnor.raw.tmp", holding a ring of the last N while
// nothing is recorded. When a recording stops, an append thread writes the header and every cached
// segment, the pre-roll before the start included, into the file, deletes them and caching resumes.
//
// Times: the bytes go in blocks, each stamped with the timestamp callback's time when its first byte
// came (the camera hands each buffer over before decoding it, so that is the time of that byte). A
// header's start time is the time of the first byte that follows it: a direct recording's header is
// written again with the first block's time when that block reaches the file, and each segment
// begins with a header of its own, timed by its first block. The header's other fields come from the
// file info as it is when the header is written.
//
// Crashes: a block goes to the writing thread once it holds more than BLOCK_SIZE bytes, and once it
// is HAND_OVER_PERIOD_MS old however little it holds, so a killed process loses about the last half
// second. What is on disk is always readable by itself: the direct file, and each segment (a header
// of its own). The segments of a run that did not end are found by the next cache start of the same
// camera and folder, moved into a folder of their own as "<serial>_<k>.raw" in time order and named in
// a warning; nothing of them is truncated or deleted.
//
// Files it makes for itself (the segments, that folder) are created exclusively: never through a link,
// never over a file that is there (that is an error), with the user's umask. A serial number is
// cleaned before it becomes part of a name: every character but ASCII letters, digits, '-' and '_'
// becomes '_'. The file that the application names is opened as named and truncated.
//
// Memory: the blocks come from a pool made when a recording or the cache starts, never in the
// constructor. What waits for the writing thread is bounded by the queue limit: beyond it a recording
// ends (a file with a hole could not be told from a quiet scene), and the cache ring drops its oldest
// blocks and forgets what it held before the gap.
//
// Threads: writeData and isRecording are called by the camera-loop thread; the other calls by
// application threads. writeData never waits for the disk: it adds the bytes to the current block
// (a well-filled raw buffer by reference, anything else by copy) and, once per block, queues it.
// Every writeData call that returned before stopRecording lowered the recording state is written;
// bytes handed over after that are dropped. Locks: controlMutex (application calls) before blockMutex
// (the current block) before mutex (the queue and the segment list); settingsMutex is taken alone.
//
// Failures: the first write or close that fails in a recording (the file itself, or in cache mode
// one of its segments), and a writer that falls behind by the queue limit, end that recording: it
// takes no more bytes, the failure is logged at error level with the file and the cause, and only
// then does isHealthy turn false. The file keeps only the whole blocks written before the failure, so
// it still reads back. stopRecording then returns false and isHealthy false until the next
// startRecording. In cache mode the copy into the file runs after stopRecording has returned; its own
// failure shows in isHealthy and the log only.
//
// A file holds one stream: its time never starts again inside it (a reader could not tell where it
// did). Where the camera's stream starts again (notifyNewStream: a camera that restarted, a start
// after a stop), a recording that holds bytes of the earlier stream ends as at a failure, with a
// warning: the file keeps everything up to there and reads back, later bytes are dropped, stopRecording
// returns false and isHealthy false. The cache ring forgets what it held before.
class DvsFileRecorder {
public:
    using TimestampCallback = std::function<uint64_t()>;
    // The header text for a file info.
    using HeaderMaker = std::function<std::string(const DvsFileInfo&)>;

    static constexpr size_t BLOCK_SIZE = 1048576;
    static constexpr size_t POOL_BLOCKS = 10;
    static constexpr uint64_t SEGMENT_DURATION_US = 1000000;
    static constexpr const char* SEGMENT_SUFFIX = "quelnor.raw.tmp";
    // Put between the serial number and the time in the name of the folder that the segments of a
    // run that did not end are moved to.
    static constexpr const char* CRASHED_FOLDER_TAG = "_crashed_";
    // Bytes of blocks that may wait for the writer or the cache thread; see Memory above.
    static constexpr uint64_t DEFAULT_QUEUE_LIMIT_BYTES = 64ull * 1024 * 1024;
    // A block this old goes to the writing thread however little it holds.
    static constexpr int HAND_OVER_PERIOD_MS = 250;
    static constexpr int DROP_WARN_PERIOD_MS = 1000;
    // Raw buffers from this size on (and at least half full) are held instead of copied.
    static constexpr size_t REFERENCE_MIN_BYTES = 65536;

    // Costs a few small members: no block, no thread, no file.
    DvsFileRecorder();
    ~DvsFileRecorder();
    DvsFileRecorder(const DvsFileRecorder&) = delete;
    DvsFileRecorder& operator=(const DvsFileRecorder&) = delete;

    // The current event time in microseconds, read on the camera-loop thread as each block begins.
    // Without one, blocks are timed by the steady clock for the segments and headers take the file
    // info's start time.
    void setTimestampCallback(TimestampCallback callback);
    // Header fields and the serial number that names the segment files. Set while a direct recording
    // waits for its first block, it is what that recording's header is written with.
    void setFileInfo(const DvsFileInfo& info);
    // How headers are made (generateDvsFileHeader when none is set). Called on the recorder's threads
    // and in startRecording; set it while nothing records.
    void setHeaderMaker(HeaderMaker maker);
    // A recording runs or the cache is being filled.
    bool isRecording() const;
    // Bytes handed to writeData now go into a recording or the cache ring: false before a start, after
    // a stop and once a recording has ended at a failure. Any thread; one atomic read.
    bool isTakingData() const;
    // seconds > 0 starts the cache ring of that many seconds in `directory`, 0 stops it. Refused
    // (false) while a recording runs.
    bool setFileCacheTime(uint16_t seconds, const std::string& directory);
    // False while a recording runs or an append is in progress, and when the file cannot be opened.
    bool startRecording(const std::string& path, DvsFileInfo info);
    // Copies the bytes into the current block.
    void writeData(const std::vector<uint8_t>& bytes);
    // Camera-loop thread, before the first bytes of a new stream of the camera: see the class comment.
    // Costs a lock.
    void notifyNewStream();
    // The camera loop's form. A buffer of at least REFERENCE_MIN_BYTES that fills at least half its
    // capacity is not copied: the block holds the buffer itself until it is written (its pool makes up
    // for it meanwhile), so its bytes must not change after the call; the decoder only reads them. A
    // smaller one, or one after bytes were copied into the block, is copied. The file is the same
    // either way. Costs a lock and, without the copy, a shared-pointer copy; the first buffer of a
    // block also calls the timestamp callback.
    void writeData(const RawBuffer& buffer);
    // False while an append is in progress, and when the recording met a failure.
    // Without a recording it does nothing.
    bool stopRecording();
    // False once the running (or the last) recording met a failure. Any thread; one atomic read.
    bool isHealthy() const;
    // The bound on what waits for the writing thread (see Memory above). Held raw buffers count by
    // their bytes (they are at least half full, so their memory is under twice that). Cache drops are
    // counted and warned about at most once a second. Set while no recording runs; any thread.
    void setQueueLimitBytes(uint64_t bytes);
    // Blocks (and bytes) the cache ring dropped so far at the queue limit. Any thread; one atomic read each.
    uint64_t getDroppedBlocks() const;
    uint64_t getDroppedBytes() const;
    // Bytes of blocks waiting for the writer or the cache thread now. Any thread; takes a lock.
    uint64_t getQueuedBytes() const;

private:
    using Piece = std::shared_ptr<std::vector<uint8_t>>;
    using Clock = std::chrono::steady_clock;

    // A block: raw buffers held by reference and at most one pooled copy block at its end, written in
    // order; `bytes` is their total. `start` is the event time of its first byte.
    struct Block {
        std::vector<Piece> pieces;
        uint64_t bytes = 0;
        bool copyOpen = false; // pieces.back() is the pooled block that copies go into
        uint64_t start = 0;
        bool timed = false;          // start came from the timestamp callback
        Clock::time_point began{};   // when its first byte came
        bool newStream = false;      // it begins a new stream of the camera
    };

    struct CacheFile {
        std::string path;
        uint64_t startTimestamp = 0; // event time of its first byte
        bool timed = false;          // startTimestamp came from the timestamp callback
        uint64_t headerBytes = 0;    // its own header, left out of the recording's file
        uint64_t validBytes = 0;     // data bytes written in whole blocks after the header
        bool broken = false;         // a write failed: only validBytes count, and it ends the file
        dev_t device = 0;            // the file made, so that another one put in its place is never used
        ino_t inode = 0;
    };

    // Where writeData's bytes go.
    enum class Sink { None, Direct, Cache };

    // The segment the cache thread writes into.
    enum class SegmentState { None, Named, Open };

    void recordLoop();
    void cacheLoop();
    void appendCacheFiles();
    void deleteCacheFiles();
    void resetBuffers();
    // Makes the block pool when there is none; application threads, while nothing takes blocks.
    void ensurePool();
    // Frees the block pool; only while no thread takes blocks.
    void releasePool();
    // Queues the current block when it holds bytes; the caller holds blockMutex. False when a recording
    // ended there, because its writer fell behind by the queue limit (the caller then calls
    // reportOverflow without blockMutex).
    bool handOverLocked(bool& warnDrop);
    // Copies into the current block and hands it over once full; the caller holds blockMutex.
    bool copyLocked(const std::vector<uint8_t>& bytes, bool& warnDrop);
    bool handOverIfFullLocked(bool& warnDrop);
    void stampLocked();
    // What writeData does after blockMutex is released.
    void afterHandOver(bool kept, bool warnDrop);
    // An emptied pooled block for copies.
    Piece takeBlock();
    // Run by the writing threads: trims the pool back to POOL_BLOCKS free blocks after a backlog and
    // tops it up with blocks whose memory is already touched.
    void keepSpareBlocks();
    // Takes everything queued, waiting until there is some, the current block is old enough to go, or
    // the loop is told to stop. gapBefore: blocks were dropped right before the first one returned.
    std::deque<Block> waitForBlocks(bool& stop, bool& gapBefore);
    // Makes room in the cache queue for `bytes`; the caller holds `mutex`. True when a warning is due.
    bool dropOldestLocked(uint64_t bytes);
    // A gap in the cache's stream: the ring forgets what it held, a recording ends.
    void cacheGap();
    // A block beginning a new stream reached the cache thread: the ring forgets, a recording ends.
    void cacheNewStream();
    // The running recording ends where the camera's stream starts again: warned, then isHealthy false.
    void endAtNewStream();
    uint64_t eventTime(bool& timed);
    std::string segmentPath(uint32_t index);
    std::string makeHeader(const DvsFileInfo& info);
    // The header of data whose first byte has the time `start` (the settings' start when not timed).
    std::string headerStartingAt(bool timed, uint64_t start);
    void startCacheThread();
    void stopCacheThread();
    void joinAppendThread();
    // The running recording ends at a failure: no more bytes are taken, `cutFd` (when given) is cut
    // back to `cutSize` bytes, the cause is logged, and then isHealthy turns false. Only the first
    // failure counts.
    void reportFailure(const std::string& action, const std::string& path, const std::string& cause, int cutFd = -1,
                       uint64_t cutSize = 0);
    // The failure that handOverLocked claimed: logged and published (blockMutex not held).
    void reportOverflow();
    // True for the first failure of a recording only.
    bool claimFailure();
    void stopTakingData();
    void publishFailure();
    // Waits until a claimed failure is published, so a stop reports it.
    void awaitFailurePublished();
    // Direct mode, a regular file: the header again, with the first block's time and the file info as
    // it is now, and that block after it. False on a failure (reported).
    bool rewriteHeader(const Block& first);
    // Writes one block's pieces to `fd`; 0 or the errno of the failure.
    static int writeBlock(int fd, const Block& block);
    // Cache thread: opens the named segment with a header of its own for `first`.
    bool openSegment(const Block& first, bool ring);
    // Writes one block to the open segment; false (the segment closed and dealt with) on a failure.
    bool writeSegmentBlock(const Block& block, bool ring);
    // The open segment failed: cut back to its whole blocks and closed; the ring forgets, a recording ends.
    void segmentFailed(bool ring, int error);
    void closeSegment();
    // A failure of a segment while nothing records: the ring forgets what it held.
    void ringFailure(const std::string& what, const std::string& path, int error);
    // Writes the header and the listed segments into the output file; false on a failure, with
    // `whole` the output's length after the last segment (or the header) copied whole.
    bool copySegments(const std::deque<CacheFile>& files, uint64_t& whole);
    // Removes a segment file, when it is still the one that was made.
    void removeSegment(const CacheFile& file);
    // Moves aside the segments of this camera that a run which did not end left in the cache folder.
    void moveLeftoversAside();
    // Cache thread: moveLeftoversAside once for each cache start or change of folder.
    void takeCareOfLeftovers();

    std::string outputPath;
    int outputFd = -1;
    bool outputSeekable = false; // a regular file, whose header can be written again (a pipe's cannot)
    std::atomic<bool> recording{false};
    std::unique_ptr<ObjectPool<std::vector<uint8_t>>> bufferPool;
    Block currentBlock;
    bool cacheMode = false;
    // Serialises the application calls.
    std::mutex controlMutex;
    // Guards the current block, the pool's existence and where writeData's bytes go.
    std::mutex blockMutex;
    Sink sink = Sink::None;
    std::atomic<bool> takingData{false}; // sink != None; written under blockMutex
    // Guards the block queue, the stop request of the loops, the cache file list and directory.
    mutable std::mutex mutex;
    std::condition_variable condition;
    std::deque<Block> blockQueue;
    uint64_t queuedBytes = 0;
    uint64_t queueLimit = DEFAULT_QUEUE_LIMIT_BYTES;
    bool gapBeforeQueue = false; // blocks were dropped right before the queue's front
    Clock::time_point lastDropWarning{};
    std::atomic<uint64_t> droppedBlocks{0};
    std::atomic<uint64_t> droppedBytes{0};
    bool stopLoop = false;
    std::atomic<bool> cacheLoopRunning{false};
    std::atomic<bool> appending{false};
    // The running (or last) recording met a failure: claimed by the first one, published once it is
    // dealt with and logged.
    std::atomic<bool> failureClaimed{false};
    std::atomic<bool> failed{false};
    std::mutex failureMutex;
    std::condition_variable failureCondition;
    uint64_t overflowBytes = 0; // what waited when the writer fell behind; under blockMutex
    bool directWritten = false; // under blockMutex: the direct recording took stream bytes
    uint32_t cacheSeconds = 0;
    std::string cacheDirectory;
    std::deque<CacheFile> cacheFiles;
    // The next cache start looks for segments a run that did not end left behind.
    bool lookForLeftovers = false;
    // Segment state: the cache thread's alone while it runs.
    SegmentState segmentState = SegmentState::None;
    std::string segmentName;
    uint64_t segmentStart = 0;
    uint32_t segmentIndex = 0;
    int segmentFd = -1;
    // A failure of the ring (no recording) was logged and no segment has been completed since.
    bool ringFailureLogged = false;
    // Direct mode (writer thread): bytes of the output known to be written, for cutting it back after a
    // failure; the header is still the one startRecording wrote.
    uint64_t goodBytes = 0;
    bool headerProvisional = false;
    std::thread writerThread;
    std::thread cacheThread;
    std::thread appendThread;
    // Guards the file info, the timestamp callback and the header maker, which application threads set
    // while the recorder's threads read them.
    mutable std::mutex settingsMutex;
    DvsFileInfo fileInfo;
    std::shared_ptr<const TimestampCallback> timestampCallback;
    std::shared_ptr<const HeaderMaker> headerMaker;
};

} // namespace quelnor
