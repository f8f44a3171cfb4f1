// The raw file recorder: direct recordings byte for byte, the cache ring of one-second segments and
// its pre-roll, refused calls, and the hand-over between the camera thread and the writer threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "LogCapture.h"
#include "QuelnorBase/ObjectPool.h"
#include "QuelnorDriver/FileRecorder/DvsFileRecorder.h"
#include "QuelnorDriver/FileReader/DvsFileReader.h"
#include "QuelnorHal/EventStream/EVT3Decoder.h"
#include "RawTestSupport.h"
#include "evt3/SelfCheckingStream.h"
#include "rawfile/SmallDisk.h"

using namespace quelnor;
using namespace quelnor::test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr size_t BLOCK = DvsFileRecorder::BLOCK_SIZE;
constexpr uint64_t SECOND = 1000000;

template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::seconds timeout = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Buffer k: its number in the first 8 bytes, then bytes that depend on k and the offset, so any
// loss, repeat or reordering shows.
size_t bufferSize(uint64_t k) { return 1000 + (k * 7919) % 200000; }

std::vector<uint8_t> numberedBuffer(uint64_t k) {
    std::vector<uint8_t> b(bufferSize(k));
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = i < 8 ? static_cast<uint8_t>(k >> (8 * i)) : static_cast<uint8_t>(k * 31 + i);
    }
    return b;
}

// The numbers of the whole buffers that `data` consists of, in order; fails on anything else.
std::vector<uint64_t> buffersIn(const std::vector<uint8_t>& data, size_t from) {
    std::vector<uint64_t> numbers;
    size_t pos = from;
    while (pos < data.size()) {
        if (data.size() - pos < 8) {
            ADD_FAILURE() << "partial buffer at " << pos;
            break;
        }
        uint64_t k = 0;
        for (int i = 7; i >= 0; --i) {
            k = (k << 8) | data[pos + static_cast<size_t>(i)];
        }
        const std::vector<uint8_t> expected = numberedBuffer(k);
        if (data.size() - pos < expected.size() || !std::equal(expected.begin(), expected.end(), data.begin() + static_cast<std::ptrdiff_t>(pos))) {
            ADD_FAILURE() << "damaged buffer " << k << " at " << pos;
            break;
        }
        numbers.push_back(k);
        pos += expected.size();
    }
    return numbers;
}

size_t headerLength(const std::vector<uint8_t>& file) {
    const std::string end = "% end\n";
    const auto found = std::search(file.begin(), file.end(), end.begin(), end.end());
    return found == file.end() ? 0 : static_cast<size_t>(found - file.begin()) + end.size();
}

std::string headerText(const std::vector<uint8_t>& file) {
    return std::string(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(headerLength(file)));
}

DvsFileInfo infoWith(uint64_t start, const std::string& serial = "SN7") {
    DvsFileInfo info;
    info.dvsStartTimestamp = start;
    info.serialNumber = serial;
    return info;
}

size_t segmentFiles(const std::string& dir) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        n += entry.path().string().find("quelnor.raw.tmp") != std::string::npos;
    }
    return n;
}

// Numbered buffers in a file whose blocks were padded to BLOCK + 1 bytes.
std::vector<uint64_t> paddedBlocksIn(const std::vector<uint8_t>& data, size_t from) {
    std::vector<uint64_t> numbers;
    for (size_t pos = from; pos + BLOCK + 1 <= data.size(); pos += BLOCK + 1) {
        uint64_t k = 0;
        for (int i = 7; i >= 0; --i) {
            k = (k << 8) | data[pos + static_cast<size_t>(i)];
        }
        const std::vector<uint8_t> expected = numberedBuffer(k);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin() + static_cast<std::ptrdiff_t>(pos))) << k;
        numbers.push_back(k);
    }
    EXPECT_EQ((data.size() - from) % (BLOCK + 1), 0u);
    return numbers;
}

// ---- Direct mode ----

TEST(RecorderDirect, WritesTheHeaderAndEveryByteInOrder) {
    TempDir dir;
    const std::string path = dir.file("direct.raw");
    DvsFileRecorder recorder;
    recorder.setTimestampCallback([] { return uint64_t(777); });
    EXPECT_FALSE(recorder.isRecording());
    LogCapture log;
    ASSERT_TRUE(recorder.startRecording(path, infoWith(123456789)));
    EXPECT_TRUE(recorder.isRecording());
    std::vector<uint8_t> all;
    for (uint64_t k = 0; k < 60; ++k) {
        const std::vector<uint8_t> b = numberedBuffer(k);
        recorder.writeData(b);
        all.insert(all.end(), b.begin(), b.end());
    }
    ASSERT_TRUE(recorder.stopRecording());
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_TRUE(log.has(LOG_INFO, "Start recording file ts: 123456789"));
    EXPECT_TRUE(log.has(LOG_INFO, "Stop recording file ts: 777"));
    const std::vector<uint8_t> file = readFileBytes(path);
    const size_t header = headerLength(file);
    ASSERT_GT(header, 0u);
    const std::string text = headerText(file);
    EXPECT_NE(text.find("% serial_number SN7\n"), std::string::npos);
    // The header's start is the time of the first byte after it (the clock's time when it came), not
    // the time the recording was asked for.
    EXPECT_NE(text.find("% dvs_start_timestamp 777\n"), std::string::npos) << text;
    EXPECT_TRUE(std::equal(file.begin() + static_cast<std::ptrdiff_t>(header), file.end(), all.begin(), all.end()));

    // A second stop changes nothing.
    EXPECT_TRUE(recorder.stopRecording());
    EXPECT_EQ(readFileBytes(path), file);
}

// A block goes to the file once it passes one mebibyte, and a few bytes of a quiet scene go on their
// own, without more data and without a stop: a crash cannot take more than the last moment.
TEST(RecorderDirect, BytesReachTheFileWithoutAStopHoweverFewTheyAre) {
    TempDir dir;
    const std::string path = dir.file("block.raw");
    DvsFileRecorder recorder;
    std::atomic<uint64_t> clock{5000};
    recorder.setTimestampCallback([&] { return clock.load(); });
    ASSERT_TRUE(recorder.startRecording(path, infoWith(1000)));
    const uint64_t header = fs::file_size(path);
    EXPECT_NE(headerText(readFileBytes(path)).find("% dvs_start_timestamp 1000\n"), std::string::npos);
    recorder.writeData(std::vector<uint8_t>(BLOCK, 0x11));
    recorder.writeData(std::vector<uint8_t>(1, 0x22));
    // Written again with the first block: its start is now the time of that block's first byte.
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<uint8_t> file = readFileBytes(path);
        return file.size() == headerLength(file) + BLOCK + 1;
    }));
    const std::vector<uint8_t> first = readFileBytes(path);
    EXPECT_NE(headerText(first).find("% dvs_start_timestamp 5000\n"), std::string::npos) << headerText(first);
    EXPECT_EQ(headerLength(first), header) << "as many digits";
    clock = 9000;
    recorder.writeData(std::vector<uint8_t>(6, 0x33));
    EXPECT_TRUE(waitUntil([&] { return fs::file_size(path) == header + BLOCK + 7; }));
    ASSERT_TRUE(recorder.stopRecording());
    const std::vector<uint8_t> file = readFileBytes(path);
    EXPECT_EQ(file.size(), header + BLOCK + 7);
    EXPECT_EQ(headerText(file), headerText(first)) << "one header, timed by the first byte";
}

// The header written at the start may be longer than the one the first block's time gives: the file
// holds the new one, and no byte of the old one is left between it and the data.
TEST(RecorderDirect, AShorterHeaderWrittenAgainLeavesNothingOfTheOldOne) {
    TempDir dir;
    const std::string path = dir.file("shorter.raw");
    DvsFileRecorder recorder;
    recorder.setTimestampCallback([] { return uint64_t(7); });
    ASSERT_TRUE(recorder.startRecording(path, infoWith(12345678901234567ull)));
    const std::vector<uint8_t> data = numberedBuffer(4);
    recorder.writeData(data);
    ASSERT_TRUE(recorder.stopRecording());
    const std::vector<uint8_t> file = readFileBytes(path);
    EXPECT_NE(headerText(file).find("% dvs_start_timestamp 7\n"), std::string::npos);
    EXPECT_EQ(buffersIn(file, headerLength(file)), std::vector<uint64_t>{4});
}

TEST(RecorderDirect, RefusesASecondStartAndAnUnopenableFile) {
    TempDir dir;
    DvsFileRecorder recorder;
    LogCapture log;
    EXPECT_FALSE(recorder.startRecording(dir.file("no/such/dir/x.raw"), infoWith(1)));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_FALSE(recorder.startRecording(dir.path(), infoWith(1)));
    EXPECT_EQ(log.countAt(LOG_ERROR), 2);

    ASSERT_TRUE(recorder.startRecording(dir.file("first.raw"), infoWith(1)));
    recorder.writeData(numberedBuffer(0));
    EXPECT_FALSE(recorder.startRecording(dir.file("second.raw"), infoWith(2)));
    EXPECT_FALSE(fs::exists(dir.file("second.raw")));
    recorder.writeData(numberedBuffer(1));
    ASSERT_TRUE(recorder.stopRecording());
    const std::vector<uint8_t> file = readFileBytes(dir.file("first.raw"));
    EXPECT_EQ(buffersIn(file, headerLength(file)), (std::vector<uint64_t>{0, 1}));
}

TEST(RecorderDirect, WorksWithoutATimestampCallback) {
    TempDir dir;
    DvsFileRecorder recorder;
    ASSERT_TRUE(recorder.startRecording(dir.file("plain.raw"), infoWith(5)));
    recorder.writeData(numberedBuffer(3));
    ASSERT_TRUE(recorder.stopRecording());
    const std::vector<uint8_t> file = readFileBytes(dir.file("plain.raw"));
    EXPECT_EQ(buffersIn(file, headerLength(file)), (std::vector<uint64_t>{3}));
}

// Raw buffers as the camera loop hands them over: pooled, of every fill. Well-filled large ones are
// held until written (they stay out of their pool meanwhile), the rest copied; the file is the same.
TEST(RecorderDirect, HeldRawBuffersMakeTheSameFileAndGoBackToTheirPool) {
    struct Plan {
        const char* name;
        size_t size;
        size_t capacity;
        bool held; // when it comes first in a block
    };
    constexpr size_t MIN = DvsFileRecorder::REFERENCE_MIN_BYTES;
    const Plan plans[] = {
        {"full", 131072, 131072, true},
        {"half full", 2 * MIN, 4 * MIN, true},
        {"at the minimum", MIN, MIN, true},
        {"below the minimum", MIN - 2, MIN - 2, false},
        {"mostly room", 2 * MIN, 4 * MIN + 2, false},
    };
    ObjectPool<std::vector<uint8_t>> pool(0, false);
    const auto make = [&](uint64_t k, const Plan& plan) {
        RawBuffer buffer = pool.acquire();
        std::vector<uint8_t> bytes = numberedBuffer(k);
        bytes.resize(plan.size, static_cast<uint8_t>(k));
        *buffer = std::vector<uint8_t>();  // a reused one keeps its capacity
        buffer->reserve(plan.capacity);
        buffer->assign(bytes.begin(), bytes.end());
        return buffer;
    };
    for (const Plan& plan : plans) {
        SCOPED_TRACE(plan.name);
        TempDir dir;
        DvsFileRecorder recorder;
        ASSERT_TRUE(recorder.startRecording(dir.file("held.raw"), infoWith(1)));
        std::vector<std::weak_ptr<std::vector<uint8_t>>> handed;
        // The first in a fresh block.
        RawBuffer first = make(0, plan);
        std::vector<uint8_t> all = *first;
        handed.push_back(first);
        recorder.writeData(first);
        first.reset();
        EXPECT_EQ(!handed.front().expired(), plan.held);
        // Then a stream of every kind mixed, over several blocks.
        for (uint64_t k = 1; k < 80; ++k) {
            const RawBuffer buffer = make(k, plans[k % std::size(plans)]);
            all.insert(all.end(), buffer->begin(), buffer->end());
            handed.push_back(buffer);
            recorder.writeData(buffer);
        }
        ASSERT_TRUE(recorder.stopRecording());
        const std::vector<uint8_t> file = readFileBytes(dir.file("held.raw"));
        const size_t header = headerLength(file);
        ASSERT_EQ(file.size() - header, all.size());
        EXPECT_TRUE(std::equal(all.begin(), all.end(), file.begin() + static_cast<std::ptrdiff_t>(header)));
        // Once written nothing is held: every buffer is back in its pool.
        for (size_t i = 0; i < handed.size(); ++i) {
            EXPECT_TRUE(handed[i].expired()) << "buffer " << i;
        }
    }
}

TEST(RecorderDirect, BytesHandedOverAfterTheStopBelongToNoRecording) {
    TempDir dir;
    DvsFileRecorder recorder;
    ASSERT_TRUE(recorder.startRecording(dir.file("a.raw"), infoWith(1)));
    recorder.writeData(numberedBuffer(0));
    ASSERT_TRUE(recorder.stopRecording());
    recorder.writeData(numberedBuffer(1));  // the camera checked isRecording just before the stop
    ASSERT_TRUE(recorder.startRecording(dir.file("b.raw"), infoWith(2)));
    recorder.writeData(numberedBuffer(2));
    ASSERT_TRUE(recorder.stopRecording());
    const std::vector<uint8_t> a = readFileBytes(dir.file("a.raw"));
    const std::vector<uint8_t> b = readFileBytes(dir.file("b.raw"));
    EXPECT_EQ(buffersIn(a, headerLength(a)), (std::vector<uint64_t>{0}));
    EXPECT_EQ(buffersIn(b, headerLength(b)), (std::vector<uint64_t>{2}));
}

// The file is a pipe nobody reads: the writer thread is stuck in the middle of a block, and the
// camera thread's writeData calls still return at once, block after block.
TEST(RecorderDirect, WriteDataNeverWaitsForTheDisk) {
    TempDir dir;
    const std::string path = dir.file("pipe.raw");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    DvsFileRecorder recorder;
    ASSERT_TRUE(recorder.startRecording(path, infoWith(1)));
    std::atomic<int> calls{0};
    std::thread camera([&] {
        for (uint64_t k = 0; k < 40; ++k) {
            std::vector<uint8_t> b = numberedBuffer(k);
            b.resize(BLOCK + 1, 0);
            recorder.writeData(b);
            ++calls;
        }
    });
    // Nothing reads the pipe until every call has returned.
    EXPECT_TRUE(waitUntil([&] { return calls == 40; }, 60s));

    // Now drain it: everything arrives, in order.
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    std::vector<uint8_t> received;
    std::thread drain([&] {
        std::vector<uint8_t> chunk(1 << 16);
        for (;;) {
            const ssize_t n = ::read(reader, chunk.data(), chunk.size());
            if (n <= 0) {
                break;
            }
            received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        }
    });
    camera.join();
    ASSERT_TRUE(recorder.stopRecording());
    drain.join();
    ::close(reader);
    const size_t header = headerLength(received);
    ASSERT_EQ(received.size(), header + 40 * (BLOCK + 1));
    std::vector<uint64_t> expected(40);
    for (uint64_t k = 0; k < 40; ++k) {
        expected[k] = k;
    }
    EXPECT_EQ(paddedBlocksIn(received, header), expected);
}

// The camera thread writes all the time while another thread starts and stops recordings: every
// recording holds a run of whole buffers in order, with every buffer whose writeData returned before
// the stop, and no buffer is in two recordings.
TEST(RecorderDirect, StopsWhileTheCameraThreadWritesLoseNothingHandedOver) {
    TempDir dir;
    DvsFileRecorder recorder;
    std::atomic<uint64_t> written{0};
    std::atomic<bool> done{false};
    std::thread camera([&] {
        for (uint64_t k = 0; !done; ++k) {
            recorder.writeData(numberedBuffer(k));
            written = k + 1;
        }
    });
    std::vector<std::pair<uint64_t, uint64_t>> windows;  // buffers completed before start / before stop
    for (int r = 0; r < 12; ++r) {
        const uint64_t before = written;
        ASSERT_TRUE(recorder.startRecording(dir.file("r" + std::to_string(r) + ".raw"), infoWith(r)));
        const uint64_t target = written + 20 + static_cast<uint64_t>(r) * 7;
        ASSERT_TRUE(waitUntil([&] { return written >= target; }));
        const uint64_t beforeStop = written;
        ASSERT_TRUE(recorder.stopRecording());
        windows.emplace_back(before, beforeStop);
    }
    done = true;
    camera.join();
    uint64_t previousLast = 0;
    bool first = true;
    for (size_t r = 0; r < windows.size(); ++r) {
        SCOPED_TRACE(r);
        const std::vector<uint8_t> file = readFileBytes(dir.file("r" + std::to_string(r) + ".raw"));
        const std::vector<uint64_t> numbers = buffersIn(file, headerLength(file));
        ASSERT_FALSE(numbers.empty());
        for (size_t i = 1; i < numbers.size(); ++i) {
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
        }
        // Buffers finished before the start may not be there; every buffer finished before the stop is.
        EXPECT_GE(numbers.front(), windows[r].first);
        EXPECT_GE(numbers.back() + 1, windows[r].second);
        if (!first) {
            EXPECT_GT(numbers.front(), previousLast);
        }
        previousLast = numbers.back();
        first = false;
    }
}

// ---- Cache mode ----

// Drives the cache with a test clock: each block is handed over, and the clock moves only once the
// cache thread has taken the block, so the segment boundaries are known.
class CacheDriver {
public:
    explicit CacheDriver(LogCapture& log) : log(log) {
        recorder.setTimestampCallback([this] { return now.load(); });
        recorder.setFileInfo(infoWith(0, "CAM"));
    }
    // One block per call: a numbered buffer padded past the block size.
    void block(uint64_t time) {
        now = time;
        std::vector<uint8_t> b = numberedBuffer(next);
        blocks.push_back(next++);
        b.resize(BLOCK + 1, 0);
        recorder.writeData(b);
        const int frames = ++taken;
        ASSERT_TRUE(waitUntil([&] { return processed() >= frames; })) << "block " << frames;
    }
    int processed() const {
        int n = 0;
        for (const LogLine& line : log.lines()) {
            n += line.text.rfind("Start save cache file: ", 0) == 0 ||
                 line.text.rfind("A frame of cache file was saved: ", 0) == 0;
        }
        return n;
    }
    // A block handed over without waiting for the cache thread.
    void blockNoWait() {
        std::vector<uint8_t> b = numberedBuffer(next);
        blocks.push_back(next++);
        b.resize(BLOCK + 1, 0);
        recorder.writeData(b);
    }

    LogCapture& log;
    DvsFileRecorder recorder;
    std::atomic<uint64_t> now{0};
    uint64_t next = 0;
    int taken = 0;
    std::vector<uint64_t> blocks;
};

TEST(RecorderCache, TheRingKeepsNSegmentsAndReusesTheirNames) {
    TempDir dir;
    LogCapture log;
    {
        CacheDriver d(log);
        ASSERT_TRUE(d.recorder.setFileCacheTime(3, dir.path()));
        EXPECT_TRUE(d.recorder.isRecording());
        for (uint64_t i = 0; i < 9; ++i) {
            d.block(1000 + i * SECOND);
            EXPECT_LE(segmentFiles(dir.path()), 3u);
        }
        const std::string seg = dir.path() + "/CAM_";
        EXPECT_TRUE(log.has(LOG_INFO, "Start save cache file: " + seg + "0quelnor.raw.tmp"));
        // Opened in turn: 1, 2, then 0, 1, 2, ... with the oldest dropped from the list each time.
        std::vector<std::string> opened;
        std::vector<std::string> dropped;
        for (const LogLine& line : log.lines()) {
            const std::string saved = "A frame of cache file was saved: " + seg;
            const std::string unused = "Delete unused buffer: " + seg;
            if (line.text.rfind(saved, 0) == 0) {
                opened.push_back(line.text.substr(saved.size()));
            }
            if (line.text.rfind(unused, 0) == 0) {
                dropped.push_back(line.text.substr(unused.size()));
            }
        }
        const std::vector<std::string> expectOpened = {"1quelnor.raw.tmp", "2quelnor.raw.tmp", "0quelnor.raw.tmp",
                                                       "1quelnor.raw.tmp", "2quelnor.raw.tmp", "0quelnor.raw.tmp",
                                                       "1quelnor.raw.tmp", "2quelnor.raw.tmp"};
        EXPECT_EQ(opened, expectOpened);
        EXPECT_EQ(dropped, std::vector<std::string>(expectOpened.begin() + 2, expectOpened.end()));
        EXPECT_EQ(segmentFiles(dir.path()), 3u);
    }
    // The destructor removes the cache.
    EXPECT_EQ(segmentFiles(dir.path()), 0u);
}

TEST(RecorderCache, ARecordingGetsThePreRollAndEverySegmentAfterIt) {
    TempDir dir;
    const std::string out = dir.file("cached.raw");
    LogCapture log;
    const uint64_t base = 70 * SECOND;
    std::vector<uint64_t> blocks;
    {
        CacheDriver d(log);
        ASSERT_TRUE(d.recorder.setFileCacheTime(5, dir.path()));
        for (uint64_t i = 0; i < 10; ++i) {
            d.block(base + i * SECOND);
        }
        ASSERT_TRUE(d.recorder.startRecording(out, infoWith(base + 10 * SECOND, "CAM")));
        EXPECT_FALSE(d.recorder.setFileCacheTime(0, dir.path()));
        EXPECT_FALSE(d.recorder.setFileCacheTime(9, dir.path()));
        for (uint64_t i = 10; i < 13; ++i) {
            d.block(base + i * SECOND);
        }
        ASSERT_TRUE(d.recorder.stopRecording());
        blocks = d.blocks;
        // Leaving cache mode waits for the append.
        ASSERT_TRUE(d.recorder.setFileCacheTime(0, dir.path()));
        EXPECT_FALSE(d.recorder.isRecording());
    }
    // The ring's names were 0 to 4; the recording's segments went on from 5.
    EXPECT_TRUE(log.has(LOG_INFO, "A frame of cache file was saved: " + dir.path() + "/CAM_7quelnor.raw.tmp"));
    const std::vector<uint8_t> file = readFileBytes(out);
    const std::string header = headerText(file);
    // The ring held the five segments of blocks 5 to 9: the oldest one's first byte starts the file,
    // 5 s before startRecording.
    EXPECT_NE(header.find("% dvs_start_timestamp " + std::to_string(base + 5 * SECOND) + "\n"), std::string::npos)
        << header;
    EXPECT_NE(header.find("% serial_number CAM\n"), std::string::npos);
    EXPECT_EQ(paddedBlocksIn(file, header.size()), (std::vector<uint64_t>{5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(segmentFiles(dir.path()), 0u);
    for (const char* line : {"app file: ", "End cache loop", "Start cache loop"}) {
        bool found = false;
        for (const LogLine& l : log.lines()) {
            found = found || l.text.rfind(line, 0) == 0;
        }
        EXPECT_TRUE(found) << line;
    }
}

TEST(RecorderCache, ARecordingStartedEarlyJumpsItsSegmentNumbersPastTheRing) {
    TempDir dir;
    const std::string out = dir.file("early.raw");
    LogCapture log;
    {
        CacheDriver d(log);
        ASSERT_TRUE(d.recorder.setFileCacheTime(3, dir.path()));
        d.block(SECOND);
        ASSERT_TRUE(d.recorder.startRecording(out, infoWith(2 * SECOND, "CAM")));
        for (uint64_t i = 1; i < 6; ++i) {
            d.block(SECOND + i * SECOND);
        }
        ASSERT_TRUE(d.recorder.stopRecording());
    }
    EXPECT_TRUE(log.has(LOG_INFO, "Save cache file num: 4"));
    EXPECT_EQ(log.count(LOG_INFO, "Delete unused buffer: " + dir.path() + "/CAM_0quelnor.raw.tmp"), 0);
    const std::vector<uint8_t> file = readFileBytes(out);
    EXPECT_EQ(paddedBlocksIn(file, headerLength(file)), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
}

TEST(RecorderCache, AClockAtZeroKeepsOneOpenSegment) {
    TempDir dir;
    const std::string out = dir.file("zero.raw");
    LogCapture log;
    {
        CacheDriver d(log);
        ASSERT_TRUE(d.recorder.setFileCacheTime(2, dir.path()));
        d.block(0);
        ASSERT_TRUE(d.recorder.startRecording(out, infoWith(0, "CAM")));
        for (int i = 0; i < 4; ++i) {
            d.blockNoWait();
        }
        ASSERT_TRUE(d.recorder.stopRecording());
    }
    EXPECT_EQ(log.count(LOG_INFO, "Start save cache file: " + dir.path() + "/CAM_0quelnor.raw.tmp"), 1);
    const std::vector<uint8_t> file = readFileBytes(out);
    EXPECT_EQ(paddedBlocksIn(file, headerLength(file)), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

TEST(RecorderCache, WorksWithoutATimestampCallback) {
    TempDir dir;
    const std::string out = dir.file("noclock.raw");
    {
        DvsFileRecorder recorder;
        recorder.setFileInfo(infoWith(0, "NC"));
        ASSERT_TRUE(recorder.setFileCacheTime(4, dir.path()));
        ASSERT_TRUE(recorder.startRecording(out, infoWith(4242, "NC")));
        for (uint64_t k = 0; k < 30; ++k) {
            recorder.writeData(numberedBuffer(k));
        }
        ASSERT_TRUE(recorder.stopRecording());
    }
    const std::vector<uint8_t> file = readFileBytes(out);
    EXPECT_NE(headerText(file).find("% dvs_start_timestamp 4242\n"), std::string::npos);
    std::vector<uint64_t> expected(30);
    for (uint64_t k = 0; k < 30; ++k) {
        expected[k] = k;
    }
    EXPECT_EQ(buffersIn(file, headerLength(file)), expected);
}

TEST(RecorderCache, AStopWithoutARecordingKeepsTheCache) {
    TempDir dir;
    LogCapture log;
    CacheDriver d(log);
    ASSERT_TRUE(d.recorder.setFileCacheTime(3, dir.path()));
    d.block(SECOND);
    EXPECT_TRUE(d.recorder.stopRecording());
    EXPECT_TRUE(d.recorder.isRecording());
    d.block(2 * SECOND);
    EXPECT_EQ(segmentFiles(dir.path()), 2u);
}

// While the append copies the cache into the file, start and stop are refused. The file is a pipe that
// the test reads only afterwards, so the append is held on it.
TEST(RecorderCache, StartAndStopAreRefusedDuringTheAppend) {
    TempDir dir;
    const std::string out = dir.file("held.raw");
    ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    const int reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    LogCapture log;
    std::vector<uint8_t> file;
    {
        CacheDriver d(log);
        ASSERT_TRUE(d.recorder.setFileCacheTime(2, dir.path()));
        d.block(SECOND);
        ASSERT_TRUE(d.recorder.startRecording(out, infoWith(SECOND, "CAM")));
        ASSERT_TRUE(d.recorder.stopRecording());
        EXPECT_FALSE(d.recorder.startRecording(dir.file("other.raw"), infoWith(2, "CAM")));
        EXPECT_FALSE(d.recorder.stopRecording());
        EXPECT_FALSE(d.recorder.isRecording());
        ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
        std::vector<uint8_t> chunk(1 << 16);
        for (;;) {
            const ssize_t n = ::read(reader, chunk.data(), chunk.size());
            if (n <= 0) {
                break;
            }
            file.insert(file.end(), chunk.begin(), chunk.begin() + n);
        }
        ASSERT_TRUE(waitUntil([&] { return d.recorder.isRecording(); }));
        EXPECT_FALSE(fs::exists(dir.file("other.raw")));
        EXPECT_TRUE(d.recorder.isHealthy());
    }
    ::close(reader);
    EXPECT_EQ(paddedBlocksIn(file, headerLength(file)), (std::vector<uint64_t>{0}));
}



// ---- Failures on a full disk ----

bool sameEvent(const Event2D& a, const Event2D& b) {
    return a.x == b.x && a.y == b.y && a.polarity == b.polarity && a.timestamp == b.timestamp;
}

enum class FullDisk { DirectFile, CacheSegments, CachedFileCopy };

struct FullDiskCase {
    const char* name;
    FullDisk where;
    bool held; // handed over as the camera loop does, so the blocks hold the buffers themselves
};

class RecorderFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// Over 6 MiB of EVT3 data into a recorder whose file (or cache) lies on a 3 MiB disk: the first
// failure is logged with the file and the cause, the recording ends there, the failure is reported,
// and the file holds a prefix of the stream that the SDK's reader reads back.
TEST_P(RecorderFullDisk, ReportsTheFailureAndKeepsAReadablePrefix) {
    const FullDiskCase c = GetParam();
    SmallDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    TempDir roomy;
    SyntheticOptions options;
    options.items = 2500000;
    options.triggerEvery = 0;
    const SyntheticStream stream = makeSyntheticStream(options);
    const std::vector<uint8_t> bytes = stream.bytes();
    ASSERT_GT(bytes.size(), 2 * SmallDisk::SIZE);

    const bool cache = c.where != FullDisk::DirectFile;
    const std::string out = c.where == FullDisk::CacheSegments ? roomy.file("out.raw") : disk.file("out.raw");
    LogCapture log;
    // Each reading moves the clock by 1 s: every block begins a segment of its own.
    std::atomic<uint64_t> clock{options.startTime};
    {
        DvsFileRecorder recorder;
        recorder.setTimestampCallback([&] { return clock.fetch_add(1000000); });
        recorder.setFileInfo(infoWith(options.startTime, "FULL"));
        if (cache) {
            ASSERT_TRUE(recorder.setFileCacheTime(5, c.where == FullDisk::CacheSegments ? disk.path() : roomy.path()));
        }
        ASSERT_TRUE(recorder.startRecording(out, infoWith(options.startTime, "FULL")));
        constexpr size_t CHUNK = 65536;
        for (size_t pos = 0; pos < bytes.size(); pos += CHUNK) {
            const size_t end = std::min(bytes.size(), pos + CHUNK);
            auto chunk = std::make_shared<std::vector<uint8_t>>(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                                                bytes.begin() + static_cast<std::ptrdiff_t>(end));
            if (c.held) {
                recorder.writeData(RawBuffer(chunk));
            } else {
                recorder.writeData(*chunk);
            }
        }
        const bool stopped = recorder.stopRecording();
        if (c.where == FullDisk::CachedFileCopy) {
            // The segments were whole; the copy into the file fails after the stop.
            EXPECT_TRUE(stopped);
            ASSERT_TRUE(waitUntil([&] { return recorder.isRecording(); })); // caching again
        } else {
            EXPECT_FALSE(stopped);
        }
        EXPECT_FALSE(recorder.isHealthy());
        if (cache) {
            ASSERT_TRUE(waitUntil([&] { return recorder.isRecording(); }));
        }
    }
    int failures = 0;
    for (const LogLine& line : log.lines()) {
        if (line.level == LOG_ERROR && line.text.rfind("Failed to ", 0) == 0) {
            ++failures;
            EXPECT_NE(line.text.find(c.where == FullDisk::CacheSegments ? disk.path() : out), std::string::npos)
                << line.text;
            EXPECT_NE(line.text.find("No space left on device"), std::string::npos) << line.text;
        }
    }
    EXPECT_EQ(failures, 1) << "the first failure only";

    const std::vector<uint8_t> file = readFileBytes(out);
    ASSERT_GT(file.size(), headerLength(file));
    EXPECT_LT(file.size(), bytes.size());
    auto reader = loadReader(out);
    ASSERT_TRUE(reader);
    const std::vector<Event2D> events = readAllByCount(*reader, 65536);
    ASSERT_FALSE(events.empty());
    ASSERT_LT(events.size(), stream.events.size());
    size_t differ = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        differ += !sameEvent(events[i], stream.events[i]);
    }
    EXPECT_EQ(differ, 0u);
}

INSTANTIATE_TEST_SUITE_P(, RecorderFullDisk,
                         ::testing::Values(FullDiskCase{"DirectFile", FullDisk::DirectFile, false},
                                           FullDiskCase{"CacheSegments", FullDisk::CacheSegments, false},
                                           FullDiskCase{"CachedFileCopy", FullDisk::CachedFileCopy, false},
                                           FullDiskCase{"DirectFileHeld", FullDisk::DirectFile, true},
                                           FullDiskCase{"CacheSegmentsHeld", FullDisk::CacheSegments, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecorderDirect, ARecordingAfterAFailedOneIsHealthyAgain) {
    SmallDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    TempDir roomy;
    LogCapture log;
    DvsFileRecorder recorder;
    ASSERT_TRUE(recorder.startRecording(disk.file("full.raw"), infoWith(1)));
    for (uint64_t k = 0; k < 80; ++k) {
        recorder.writeData(numberedBuffer(k));
    }
    EXPECT_FALSE(recorder.stopRecording());
    EXPECT_FALSE(recorder.isHealthy());
    // The partial file holds whole buffers only.
    const std::vector<uint8_t> partial = readFileBytes(disk.file("full.raw"));
    EXPECT_FALSE(buffersIn(partial, headerLength(partial)).empty());

    ASSERT_TRUE(recorder.startRecording(roomy.file("fine.raw"), infoWith(2)));
    EXPECT_TRUE(recorder.isHealthy());
    recorder.writeData(numberedBuffer(1));
    EXPECT_TRUE(recorder.stopRecording());
    EXPECT_TRUE(recorder.isHealthy());
    const std::vector<uint8_t> file = readFileBytes(roomy.file("fine.raw"));
    EXPECT_EQ(buffersIn(file, headerLength(file)), std::vector<uint64_t>{1});
}

// A cache disk slower than the stream (here the cache thread is held while it makes its first
// segment): the queue of full blocks stays at its limit, the oldest blocks are dropped, counted and
// warned about once, and the ring forgets what it held before the gap.
TEST(RecorderCache, ASlowCacheDiskKeepsTheQueueAtItsLimit) {
    TempDir dir;
    const std::string segment = dir.path() + "/CAM_0quelnor.raw.tmp";
    constexpr uint64_t BLOCK_BYTES = BLOCK + 1;
    constexpr uint64_t LIMIT = 4 * BLOCK_BYTES;
    LogCapture log;
    std::mutex diskMutex;
    std::condition_variable diskMoves;
    bool slow = true;
    DvsFileRecorder recorder;
    recorder.setTimestampCallback([] { return uint64_t(5 * SECOND); });
    recorder.setFileInfo(infoWith(0, "CAM"));
    recorder.setHeaderMaker([&](const DvsFileInfo& info) {
        std::unique_lock<std::mutex> lock(diskMutex);
        diskMoves.wait(lock, [&] { return !slow; });
        DvsFileInfo copy = info;
        return generateDvsFileHeader(copy);
    });
    recorder.setQueueLimitBytes(LIMIT);
    ASSERT_TRUE(recorder.setFileCacheTime(3, dir.path()));
    auto block = [](uint64_t k) {
        std::vector<uint8_t> b = numberedBuffer(k);
        b.resize(BLOCK_BYTES, 0);
        return b;
    };
    recorder.writeData(block(0));
    // The cache thread has taken block 0 and hangs making its segment.
    ASSERT_TRUE(waitUntil([&] { return recorder.getQueuedBytes() == 0; }));
    uint64_t most = 0;
    const auto began = std::chrono::steady_clock::now();
    for (uint64_t k = 1; k <= 20; ++k) {
        recorder.writeData(block(k));
        most = std::max(most, recorder.getQueuedBytes());
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(most, LIMIT);
    EXPECT_EQ(recorder.getDroppedBlocks(), 16u);
    EXPECT_EQ(recorder.getDroppedBytes(), 16 * BLOCK_BYTES);
    int warnings = 0;
    for (const LogLine& line : log.lines()) {
        warnings += line.level == LOG_WARN && line.text.rfind("Recorder cache falls behind", 0) == 0;
    }
    // The warning comes at most once a second: one, and one more per whole second the writes took (a
    // loaded machine or a sanitizer makes them slow).
    EXPECT_GE(warnings, 1);
    EXPECT_LE(warnings, 1 + std::chrono::duration_cast<std::chrono::seconds>(took).count());

    // Let the disk go on: block 0 reaches its segment, the gap forgets it and the ring starts afresh
    // with the four newest blocks.
    {
        std::lock_guard<std::mutex> lock(diskMutex);
        slow = false;
    }
    diskMoves.notify_all();
    ASSERT_TRUE(waitUntil([&] {
        std::error_code error;
        if (!fs::is_regular_file(segment, error)) {
            return false;
        }
        const std::vector<uint8_t> ring = readFileBytes(segment);
        return headerLength(ring) > 0 && ring.size() == headerLength(ring) + LIMIT;
    }));
    const std::vector<uint8_t> ring = readFileBytes(segment);
    EXPECT_EQ(paddedBlocksIn(ring, headerLength(ring)), (std::vector<uint64_t>{17, 18, 19, 20}));
}


// ---- Times, crashes and the files the recorder makes ----

// The camera loop's order: each buffer goes to the recorder, then to the decoder; the recorder's clock
// is the decoder's time after the buffer decoded last.
class CameraFeed {
public:
    explicit CameraFeed(DvsFileRecorder& recorder) : recorder(recorder) {
        recorder.setTimestampCallback([this] { return decoded.load(); });
    }
    void feed(std::vector<uint8_t> bytes) {
        recorder.writeData(bytes);
        decoder.decode(bytes);
        decoded = decoder.getLastTimeStamp();
    }

private:
    DvsFileRecorder& recorder;
    EVT3Decoder decoder{1280, 720};
    std::atomic<uint64_t> decoded{0};
};

// Every event of the files, read in turn through createFileReader, checked against the stream.
void checkFiles(const std::vector<std::string>& paths, SelfCheckingChecker& checker) {
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::unique_ptr<DvsFileReader> reader = DvsFileReader::createFileReader(path);
        ASSERT_TRUE(reader);
        ASSERT_TRUE(reader->loadFile());
        const std::vector<Event2D> events = readAllByCount(*reader, 65536);
        ASSERT_FALSE(events.empty());
        checker.check(events);
    }
}

// A run that did not end leaves its segments behind (here: the segments of a cache stopped without an
// append, copied to a folder of their own, as a crash leaves them). Each block of this quiet stream
// spans about 17 s, more than half of the 2^24 us that the words' time can tell. The next cache start
// in that folder truncates and deletes none of them: they are moved into a folder of their own in
// time order and named in a warning, and each reads back by itself with the true time of every event.
// Links planted at the names that folder may take (they hold the time) lead nowhere.
TEST(RecorderCache, SegmentsOfARunThatDidNotEndAreMovedAsideAndEachReadsBackWithItsTrueTimes) {
    TempDir first;
    TempDir left;
    SelfCheckingStream::Config config;
    config.period = 100;
    SelfCheckingStream stream(config);
    constexpr uint64_t END = 40 * SECOND;
    std::vector<std::string> leftNames;
    {
        DvsFileRecorder recorder;
        recorder.setFileInfo(infoWith(0, "QUIET"));
        CameraFeed camera(recorder);
        ASSERT_TRUE(recorder.setFileCacheTime(100, first.path()));
        for (uint64_t t = SECOND / 2; t <= END; t += SECOND / 2) {
            camera.feed(stream.bytesUntil(t));
        }
        // Stops the ring without an append: what it wrote stays on disk.
        ASSERT_TRUE(recorder.setFileCacheTime(0, first.path()));
        for (const auto& entry : fs::directory_iterator(first.path())) {
            fs::copy_file(entry.path(), left.file(entry.path().filename().string()));
            leftNames.push_back(entry.path().filename().string());
        }
    }
    ASSERT_GE(leftNames.size(), 3u);
    std::map<std::string, std::vector<uint8_t>> before;
    for (const std::string& name : leftNames) {
        before[name] = readFileBytes(left.file(name));
    }

    TempDir victim;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 10; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32] = {};
        std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
        const std::string name = left.path() + "/QUIET" + DvsFileRecorder::CRASHED_FOLDER_TAG + stamp;
        ASSERT_EQ(::symlink(victim.path().c_str(), name.c_str()), 0);
    }

    LogCapture log;
    DvsFileRecorder next;
    next.setFileInfo(infoWith(0, "QUIET"));
    ASSERT_TRUE(next.setFileCacheTime(3, left.path()));
    const std::string warning = "Cache files left by a run that did not end were moved to " + left.path() + "/QUIET" +
                                DvsFileRecorder::CRASHED_FOLDER_TAG;
    ASSERT_TRUE(waitUntil([&] {
        for (const LogLine& line : log.lines()) {
            if (line.level == LOG_WARN && line.text.rfind(warning, 0) == 0) {
                return true;
            }
        }
        return false;
    }));
    std::string text;
    for (const LogLine& line : log.lines()) {
        if (line.level == LOG_WARN && line.text.rfind(warning, 0) == 0) {
            text = line.text;
        }
    }
    for (const std::string& name : leftNames) {
        EXPECT_NE(text.find(name), std::string::npos) << name << " is named: " << text;
        EXPECT_FALSE(fs::exists(left.file(name)));
    }
    std::string folder;
    for (const auto& entry : fs::directory_iterator(left.path())) {
        if (entry.is_directory() && !entry.is_symlink()) {
            folder = entry.path().string();
        }
    }
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(text.find(folder), std::string::npos);
    EXPECT_TRUE(fs::is_empty(victim.path())) << "nothing went through a planted link";
    std::vector<std::string> moved;
    std::multiset<std::vector<uint8_t>> movedContent;
    for (size_t k = 0; k < leftNames.size(); ++k) {
        moved.push_back(folder + "/QUIET_" + std::to_string(k) + ".raw");
        movedContent.insert(readFileBytes(moved.back()));
    }
    std::multiset<std::vector<uint8_t>> beforeContent;
    for (const auto& [name, bytes] : before) {
        beforeContent.insert(bytes);
    }
    EXPECT_TRUE(movedContent == beforeContent) << "every byte kept";

    SelfCheckingChecker checker(config);
    checkFiles(moved, checker);
    EXPECT_TRUE(checker.clean()) << checker.firstError();
    EXPECT_EQ(checker.missed(), 0u);
    EXPECT_EQ(checker.delivered(), stream.countBetween(0, END));
    EXPECT_EQ(checker.firstTime(), 0u);
    EXPECT_EQ(checker.lastTime(), stream.gridTimeAtOrAfter(END) - config.period);
}

// Links planted where the recorder makes its own files (the ring's first segment, a recording's
// first one), to someone's file or to a name that is not there yet, and a hard link to someone's
// file: refused with an error that names the place, the target untouched (or never made), and
// nothing written through it.
TEST(RecorderCache, ALinkPlantedAtASegmentNameIsRefusedAndItsTargetUntouched) {
    enum class Plant { Symlink, DanglingSymlink, HardLink };
    struct Case {
        const char* name;
        bool recording; // at the recording's first segment, else at the ring's first
        Plant plant;
    };
    const Case cases[] = {
        {"ring, link to a file", false, Plant::Symlink},
        {"ring, link to nothing", false, Plant::DanglingSymlink},
        {"recording, link to a file", true, Plant::Symlink},
        {"recording, link to nothing", true, Plant::DanglingSymlink},
        {"recording, hard link", true, Plant::HardLink},
    };
    const std::vector<uint8_t> victimBytes = numberedBuffer(999);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir cache;
        TempDir elsewhere;
        const std::string victim = elsewhere.file("victim.raw");
        writeFileBytes(victim, "", victimBytes);
        const std::string target = c.plant == Plant::DanglingSymlink ? elsewhere.file("made.raw") : victim;
        // The ring begins at 0; a recording that starts while the ring is below N goes on at 1 + N.
        const std::string name = cache.file(c.recording ? "CAM_4quelnor.raw.tmp" : "CAM_0quelnor.raw.tmp");
        auto plant = [&] {
            if (c.plant == Plant::HardLink) {
                ASSERT_EQ(::link(target.c_str(), name.c_str()), 0);
            } else {
                ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
            }
        };
        LogCapture log;
        {
            CacheDriver d(log);
            if (!c.recording) {
                plant();
            }
            ASSERT_TRUE(d.recorder.setFileCacheTime(3, cache.path()));
            d.block(SECOND);
            if (c.recording) {
                plant();
                ASSERT_TRUE(d.recorder.startRecording(cache.file("out.raw"), infoWith(0, "CAM")));
                d.block(2 * SECOND);
                EXPECT_FALSE(d.recorder.stopRecording());
                EXPECT_FALSE(d.recorder.isHealthy());
            }
        }
        EXPECT_TRUE(log.has(LOG_ERROR, c.recording ? "Failed to create " + name + ": File exists; the recording stops there"
                                                   : "Failed to create cache file " + name + ": File exists"));
        if (c.plant == Plant::DanglingSymlink) {
            EXPECT_FALSE(fs::exists(target)) << "nothing made through the link";
        } else {
            EXPECT_EQ(readFileBytes(target), victimBytes);
        }
        EXPECT_TRUE(fs::is_symlink(name) || c.plant == Plant::HardLink) << "the planted link stays as it was";
        if (c.recording) {
            // The file holds what the recording had before the refused segment: block 0, whole.
            const std::vector<uint8_t> file = readFileBytes(cache.file("out.raw"));
            EXPECT_EQ(paddedBlocksIn(file, headerLength(file)), std::vector<uint64_t>{0});
        }
    }
}

// A camera's serial number is the device's own text: cleaned, it names segments in the cache folder
// only, whatever it holds; the header keeps it as it is.
TEST(RecorderCache, ASerialNumberNamesSegmentsOnlyInTheCacheFolder) {
    TempDir root;
    const std::string cache = root.file("a/b/cache");
    fs::create_directories(cache);
    const std::string out = root.file("out.raw");
    LogCapture log;
    {
        DvsFileRecorder recorder;
        std::atomic<uint64_t> clock{SECOND};
        recorder.setTimestampCallback([&] { return clock.load(); });
        recorder.setFileInfo(infoWith(0, "../../x"));
        ASSERT_TRUE(recorder.setFileCacheTime(3, cache));
        ASSERT_TRUE(recorder.startRecording(out, infoWith(0, "../../x")));
        recorder.writeData(numberedBuffer(0));
        ASSERT_TRUE(waitUntil([&] { return fs::exists(cache + "/______x_0quelnor.raw.tmp"); }));
        for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(!entry.is_regular_file() || entry.path().parent_path() == cache || name == "out.raw")
                << entry.path();
        }
        ASSERT_TRUE(recorder.stopRecording());
    }
    const std::vector<uint8_t> file = readFileBytes(out);
    EXPECT_NE(headerText(file).find("% serial_number ../../x\n"), std::string::npos);
    EXPECT_EQ(buffersIn(file, headerLength(file)), std::vector<uint64_t>{0});
}

// The writer falls behind (the file is a pipe nobody reads yet): past the queue limit the recording
// ends there, instead of holding ever more memory. By the time isHealthy says so, the recording takes
// no more bytes and the error line is written; the file holds whole blocks from the first on.
TEST(RecorderDirect, AWriterThatFallsBehindByTheLimitEndsTheRecordingThere) {
    TempDir dir;
    const std::string path = dir.file("behind.raw");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    constexpr uint64_t BLOCK_BYTES = BLOCK + 1;
    constexpr uint64_t LIMIT = 4 * BLOCK_BYTES;
    LogCapture log;
    DvsFileRecorder recorder;
    recorder.setQueueLimitBytes(LIMIT);
    ASSERT_TRUE(recorder.startRecording(path, infoWith(1)));
    EXPECT_TRUE(recorder.isTakingData());
    const std::string line = "Recording " + path + ": the writer fell behind the stream by ";
    std::atomic<bool> seen{false};
    bool takingWhenSeen = true;
    bool loggedWhenSeen = false;
    std::thread watcher([&] {
        while (recorder.isHealthy()) {
            std::this_thread::yield();
        }
        takingWhenSeen = recorder.isTakingData();
        for (const LogLine& l : log.lines()) {
            loggedWhenSeen = loggedWhenSeen || (l.level == LOG_ERROR && l.text.rfind(line, 0) == 0);
        }
        seen = true;
    });
    for (uint64_t k = 0; k < 20; ++k) {
        std::vector<uint8_t> b = numberedBuffer(k);
        b.resize(BLOCK_BYTES, 0);
        recorder.writeData(b);
    }
    ASSERT_TRUE(waitUntil([&] { return seen.load(); }));
    watcher.join();
    EXPECT_FALSE(takingWhenSeen);
    EXPECT_TRUE(loggedWhenSeen);
    EXPECT_EQ(log.count(LOG_ERROR, line + std::to_string(LIMIT + BLOCK_BYTES) + " bytes (limit " +
                                       std::to_string(LIMIT) + "); the recording stops there"),
              1);

    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    std::vector<uint8_t> received;
    std::thread drain([&] {
        std::vector<uint8_t> chunk(1 << 16);
        for (;;) {
            const ssize_t n = ::read(reader, chunk.data(), chunk.size());
            if (n <= 0) {
                break;
            }
            received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        }
    });
    EXPECT_FALSE(recorder.stopRecording());
    drain.join();
    ::close(reader);
    const std::vector<uint64_t> blocks = paddedBlocksIn(received, headerLength(received));
    ASSERT_FALSE(blocks.empty());
    ASSERT_LT(blocks.size(), 20u);
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i], i);
    }
}

} // namespace

// A segment removed before the stop copies it: the copy after the stop fails, which shows in
// isHealthy, and the error says the file is gone (its reason used to be lost: "Input/output error").
TEST(RecorderCache, ASegmentRemovedBeforeTheStopIsReportedAsMissing) {
    TempDir roomy;
    TempDir cache;
    std::atomic<uint64_t> clock{SECOND};
    LogCapture log;
    DvsFileRecorder recorder;
    recorder.setTimestampCallback([&] { return clock.fetch_add(SECOND); });
    recorder.setFileInfo(infoWith(0, "CAM"));
    ASSERT_TRUE(recorder.setFileCacheTime(5, cache.path()));
    ASSERT_TRUE(recorder.startRecording(roomy.file("out.raw"), infoWith(0, "CAM")));
    for (uint64_t k = 0; k < 30; ++k) {
        recorder.writeData(numberedBuffer(k));
    }
    ASSERT_TRUE(waitUntil([&] { return recorder.getQueuedBytes() == 0 && segmentFiles(cache.path()) > 1; }));
    const std::string first = cache.file("CAM_0quelnor.raw.tmp");
    ASSERT_TRUE(fs::remove(first));
    EXPECT_TRUE(recorder.stopRecording()) << "the segments were whole when the recording stopped";
    auto reported = [&] {
        for (const LogLine& line : log.lines()) {
            if (line.level == LOG_ERROR && line.text.find(first) != std::string::npos &&
                line.text.find("No such file or directory") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // The flag and the line come from the copying thread one after the other.
    EXPECT_TRUE(waitUntil([&] { return !recorder.isHealthy() && reported(); }))
        << "an error line names the missing segment and why";
}

// The cache folder goes while a recording runs: the next segment cannot be created, which ends the
// recording with an error naming the folder, and the stop reports it.
TEST(RecorderCache, ACacheFolderRemovedDuringARecordingIsReportedByTheStop) {
    TempDir roomy;
    TempDir parent;
    const std::string cache = parent.path() + "/cache";
    ASSERT_TRUE(fs::create_directory(cache));
    std::atomic<uint64_t> clock{SECOND};
    LogCapture log;
    DvsFileRecorder recorder;
    recorder.setTimestampCallback([&] { return clock.fetch_add(SECOND); });
    recorder.setFileInfo(infoWith(0, "CAM"));
    ASSERT_TRUE(recorder.setFileCacheTime(5, cache));
    ASSERT_TRUE(recorder.startRecording(roomy.file("out.raw"), infoWith(0, "CAM")));
    EXPECT_TRUE(recorder.isHealthy());
    // Blocks until one is in a segment on disk.
    uint64_t k = 0;
    for (; k < 30; ++k) {
        recorder.writeData(numberedBuffer(k));
    }
    ASSERT_TRUE(waitUntil([&] { return recorder.getQueuedBytes() == 0 && segmentFiles(cache) > 0; }));
    // Taken away in one step: removing the files one by one races the recorder, which may create its
    // next segment among them, and the folder is then not empty when it is removed.
    const std::string gone = parent.path() + "/gone";
    fs::rename(cache, gone);
    fs::remove_all(gone);
    for (; k < 80; ++k) {
        recorder.writeData(numberedBuffer(k));
    }
    ASSERT_TRUE(waitUntil([&] { return !recorder.isHealthy(); }));
    EXPECT_FALSE(recorder.stopRecording());
    bool named = false;
    for (const LogLine& line : log.lines()) {
        named |= line.level == LOG_ERROR && line.text.find(cache) != std::string::npos;
    }
    EXPECT_TRUE(named) << "an error line names the cache folder";
}

// ---- A new stream of the camera ----

// A file holds one stream: a direct recording that holds bytes of the earlier stream ends where the new
// one begins, whole up to there, and says so; one that holds nothing yet simply goes on.
TEST(RecorderDirect, ANewStreamEndsARecordingThatHoldsTheEarlierOne) {
    TempDir dir;
    const std::string path = dir.file("streams.raw");
    LogCapture log;
    DvsFileRecorder recorder;
    ASSERT_TRUE(recorder.startRecording(path, infoWith(0)));
    recorder.notifyNewStream(); // the first stream's start: nothing of an earlier one is in the file
    EXPECT_TRUE(recorder.isTakingData());
    for (uint64_t k = 0; k < 3; ++k) {
        recorder.writeData(numberedBuffer(k));
    }
    recorder.notifyNewStream();
    EXPECT_FALSE(recorder.isTakingData());
    EXPECT_FALSE(recorder.isHealthy());
    for (uint64_t k = 3; k < 5; ++k) {
        recorder.writeData(numberedBuffer(k));
    }
    EXPECT_FALSE(recorder.stopRecording());
    EXPECT_TRUE(log.has(LOG_WARN, "Recording " + path + " ends where the camera's stream starts again (the camera "
                                                        "restarted or was started again): a file holds one stream"));
    const std::vector<uint8_t> file = readFileBytes(path);
    EXPECT_EQ(buffersIn(file, headerLength(file)), (std::vector<uint64_t>{0, 1, 2}));

    // The next recording is healthy again.
    const std::string next = dir.file("next.raw");
    ASSERT_TRUE(recorder.startRecording(next, infoWith(0)));
    recorder.writeData(numberedBuffer(9));
    EXPECT_TRUE(recorder.stopRecording());
    EXPECT_TRUE(recorder.isHealthy());
}

// In cache mode the ring forgets what it held of the earlier stream, so a later recording's pre-roll
// holds the new stream only; a recording running at the new stream ends there.
TEST(RecorderCache, ANewStreamMakesTheRingForgetAndEndsARecording) {
    TempDir dir;
    LogCapture log;
    const std::string first = dir.file("first.raw");
    const std::string second = dir.file("second.raw");
    {
        CacheDriver d(log);
        ASSERT_TRUE(d.recorder.setFileCacheTime(5, dir.path()));
        for (uint64_t i = 0; i < 3; ++i) {
            d.block(50 * SECOND + i * SECOND); // blocks 0, 1, 2: the earlier stream
        }
        d.recorder.notifyNewStream();
        for (uint64_t i = 0; i < 2; ++i) {
            d.block(1000 + i * SECOND); // blocks 3, 4: the new stream, its time from the start
        }
        ASSERT_TRUE(d.recorder.startRecording(first, infoWith(0, "CAM")));
        d.block(1000 + 2 * SECOND); // block 5
        ASSERT_TRUE(d.recorder.stopRecording());
        EXPECT_TRUE(waitUntil([&] { return d.recorder.startRecording(second, infoWith(0, "CAM")); }));
        d.block(1000 + 3 * SECOND); // block 6, in the second recording
        d.recorder.notifyNewStream();
        d.blockNoWait(); // block 7 of another stream: not in it
        EXPECT_TRUE(waitUntil([&] { return !d.recorder.isHealthy(); }));
        EXPECT_FALSE(d.recorder.stopRecording());
        ASSERT_TRUE(d.recorder.setFileCacheTime(0, dir.path()));
    }
    const std::vector<uint8_t> firstFile = readFileBytes(first);
    const std::string header = headerText(firstFile);
    EXPECT_NE(header.find("% dvs_start_timestamp 1000\n"), std::string::npos) << header;
    EXPECT_EQ(paddedBlocksIn(firstFile, header.size()), (std::vector<uint64_t>{3, 4, 5}));
    const std::vector<uint8_t> secondFile = readFileBytes(second);
    const std::vector<uint64_t> inSecond = paddedBlocksIn(secondFile, headerLength(secondFile));
    EXPECT_TRUE(std::find(inSecond.begin(), inSecond.end(), 6u) != inSecond.end());
    EXPECT_TRUE(std::find(inSecond.begin(), inSecond.end(), 7u) == inSecond.end());
    EXPECT_TRUE(log.has(LOG_WARN, "Recording " + second + " ends where the camera's stream starts again (the camera "
                                                          "restarted or was started again): a file holds one stream"));
}
