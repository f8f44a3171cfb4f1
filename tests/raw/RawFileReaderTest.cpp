// The raw file reader: choosing a reader, reading the header, loading, and reading batches of a
// synthetic recording whose events are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>

#include <sys/stat.h>

#include "LogCapture.h"
#include "RawTestSupport.h"
#include "evt3/Evt3TestEncoder.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

namespace fs = std::filesystem;

// Only a path whose file name ends in exactly ".raw" gets a reader: case matters ("a.RAW"),
// nothing may follow the extension ("a.raw.bak"), a ".raw" in a directory name does not count
// ("dir.raw/a"), and a doubled ".raw.raw" still ends in ".raw". None of these paths exist and
// nothing is loaded, so the reader is checked only in its state before any load.
TEST(CreateFileReader, ChoosesTheReaderByTheExactExtension) {
    struct Case {
        const char* path;
        bool reader;
    };
    // Each case pairs a path with whether createFileReader should return a reader for it.
    const Case cases[] = {
        {"a.raw", true}, {"dir.x/a.raw", true}, {"/tmp/x.raw.raw", true}, {"a.RAW", false},
        {"a.raw.bak", false}, {"a", false}, {"dir.raw/a", false}, {"a.mp4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto reader = DvsFileReader::createFileReader(c.path);
        EXPECT_EQ(reader != nullptr, c.reader);
        if (reader) {
            EXPECT_NE(dynamic_cast<RawFileReader*>(reader.get()), nullptr);
            // The value starts at 7 so the check shows that getMaxEvents overwrites it with 0 on
            // an unloaded reader, not that it was left untouched.
            uint64_t value = 7;
            EXPECT_TRUE(reader->getMaxEvents(value));
            EXPECT_EQ(value, 0u);
            // Without a loaded header the reader reports a geometry of 1280x720 and has not
            // reached its end.
            EXPECT_EQ(reader->getWidth(), 1280);
            EXPECT_EQ(reader->getHeight(), 720);
            EXPECT_FALSE(reader->reachedEndOfEvents());
        }
    }
}

// A small stream: two events on one row and a trigger.
std::vector<uint8_t> smallData() {
    // Two events on row 20 at times 5000 and 5002, with a trigger at 5001 between them. The load
    // and header tests read back exactly 2 events from this stream, so the trigger is not counted
    // as an event.
    Evt3TestEncoder encoder;
    encoder.addEvent(Event2D(10, 20, 1, 5000)).addTrigger(EventTriggerIn(1, 1, 5001)).addEvent(Event2D(11, 20, 0, 5002));
    return encoder.bytes();
}

// A missing path fails without an error line, while a directory and a FIFO fail with the "not a
// regular file" line. In every case no temporary side file is left next to the path, and the
// reader stays empty: 0 events, no batch and a failed seek.
TEST(RawFileReaderLoad, OnlyARegularFileLoads) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        bool refused; // with its error line
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, false},
        {"directory", [](const std::string& path) { std::filesystem::create_directory(path); }, true},
        // A FIFO without a writer: opening it for reading would block.
        {"fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("d.raw");
        // The hook creates the object at the path before the reader is built; for "missing" it
        // creates nothing.
        c.make(path);
        // The capture starts before the reader is constructed, so lines logged by the constructor
        // or by loadFile are both counted.
        LogCapture log;
        RawFileReader reader(path);
        EXPECT_FALSE(reader.loadFile());
        EXPECT_EQ(log.has(LOG_ERROR, "Loading raw file failed. " + path + " is not a regular file."), c.refused);
        // A failed load must not leave a partly written side file behind.
        EXPECT_FALSE(std::filesystem::exists(dir.file("d.qnmark.tmp")));
        // Starting from 9 shows that getMaxEvents writes 0 after a failed load.
        uint64_t total = 9;
        reader.getMaxEvents(total);
        EXPECT_EQ(total, 0u);
        EXPECT_TRUE(reader.getNEvents(10)->empty());
        EXPECT_FALSE(reader.seekTime(0));
    }
    // A link to a recording is a recording.
    TempDir dir;
    // The symlink is followed: the link loads like the file it points to and yields the 2 events
    // of smallData.
    writeFileBytes(dir.file("real.raw"), headerFor(100), smallData());
    std::filesystem::create_symlink(dir.file("real.raw"), dir.file("link.raw"));
    RawFileReader reader(dir.file("link.raw"));
    ASSERT_TRUE(reader.loadFile());
    EXPECT_EQ(readAllByCount(reader, 10).size(), 2u);
}

// Expected outcome of one header. nonEvt3Line is whether exactly one "non-EVT3" error line naming
// the file appears, and width and height are the geometry expected after the load attempt.
struct HeaderCase {
    const char* name;
    std::string header;
    bool loads;
    bool nonEvt3Line; // the error line naming the file
    uint16_t width;
    uint16_t height;
};

// A header with no format line, or with no "% end" line, still loads. An EVT 2.0 line or an EVT2
// format line refuses the file and keeps the 1280x720 geometry. Format keys written with blanks
// around them load but leave the 1280x720 geometry, so only the compact "height=480;width=640"
// form sets the size. Unknown lines are ignored.
TEST(RawFileReaderHeader, ReadsOrRejectsEachKindOfLine) {
    const HeaderCase cases[] = {
        {"no format lines", "% end\n", true, false, 1280, 720},
        {"no end line", "% serial_number S\n", true, false, 1280, 720},
        {"evt 2.0", "% evt 2.0\n% end\n", false, true, 1280, 720},
        {"format EVT2", "% format EVT2;height=480;width=640\n% end\n", false, true, 1280, 720},
        {"format sizes", "% evt 3.0\n% format EVT3;height=480;width=640\n% end\n", true, false, 640, 480},
        {"blanks around format keys", "% format EVT3; height = 480; width = 640\n% end\n", true, false, 1280, 720},
        {"geometry", "% geometry 320x320\n% end\n", true, false, 320, 320},
        {"written header", headerFor(0, 320, 320), true, false, 320, 320},
        {"unknown lines", "% plugin_name x\n% anything\n% end\n", true, false, 1280, 720},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("h.raw");
        writeFileBytes(path, c.header, smallData());
        RawFileReader reader(path);
        LogCapture log;
        // Stderr is captured to prove that header parsing prints nothing directly; every report
        // must go through the log.
        testing::internal::CaptureStderr();
        const bool loaded = reader.loadFile();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(loaded, c.loads);
        // The expected count is exactly 1 or 0, so a duplicated error line would also fail the
        // test.
        EXPECT_EQ(log.count(LOG_ERROR, "Error : detected non-EVT3 input file '" + path + "'"), c.nonEvt3Line ? 1 : 0);
        EXPECT_EQ(reader.getWidth(), c.width);
        EXPECT_EQ(reader.getHeight(), c.height);
        // Only a reader that loaded is read, and it must still return both events of smallData.
        if (loaded) {
            EXPECT_EQ(readAllByCount(reader, 100).size(), 2u);
        }
    }
}

// The serial number keeps everything after the key, inner space included ("QN-42 x"). Both start
// timestamps are parsed as numbers, and the date keeps microsecond precision through its text
// form.
TEST(RawFileReaderHeader, ReadsTheRecordingDescription) {
    TempDir dir;
    const std::string path = dir.file("d.raw");
    const auto date = std::chrono::system_clock::time_point(std::chrono::microseconds(1709647629004211LL));
    const std::string header = "% serial_number QN-42 x\n% dvs_start_timestamp 4000\n% aps_start_timestamp 77\n"
                               "% date " + timePointToString(date) + "\n% end\n";
    writeFileBytes(path, header, smallData());
    RawFileReader reader(path);
    ASSERT_TRUE(reader.loadFile());
    DvsFileInfo info;
    EXPECT_TRUE(reader.getFileInfo(info));
    EXPECT_EQ(info.serialNumber, "QN-42 x");
    EXPECT_EQ(info.dvsStartTimestamp, 4000u);
    EXPECT_EQ(info.apsStartTimestamp, 77u);
    // Local time text read back as local time without daylight saving.
    const auto back = parseLocalTimeString(timePointToString(date));
    // The expectation is the same text parsed back, not `date` itself, so any offset that the
    // local-time conversion brings in is the same on both sides.
    EXPECT_EQ(info.date, back);
    // 1709647629004211 % 1000000 = 4211: the microseconds written into the text survive the round
    // trip.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(info.date.time_since_epoch()).count() % 1000000,
              4211);
}

// A header that does not parse fails the load, without an exception, with a line naming the field.
TEST(RawFileReaderHeader, NumbersThatDoNotParseFailTheLoad) {
    // Each malformed field makes loadFile return false without throwing and logs exactly one error
    // that names the field. The cases are a non-numeric timestamp, a geometry without the "x"
    // separator, an oversized width, a date with no digits and a date the clock cannot hold.
    TempDir dir;
    const std::string path = dir.file("n.raw");
    const std::pair<const char*, const char*> cases[] = {
        {"% dvs_start_timestamp abc\n", "dvs_start_timestamp"},
        {"% geometry 1280y720\n", "geometry"},
        {"% geometry 99999x720\n", "geometry"},
        {"% date no digits\n", "date"},
        // A date the clock cannot hold is malformed text too.
        {"% date 1000-01-01 00:00:00\n", "date"},
    };
    for (const auto& [line, field] : cases) {
        SCOPED_TRACE(line);
        // The same path is rewritten for each case, so every case starts from a file holding only
        // its own header line.
        writeFileBytes(path, std::string(line) + "% end\n", smallData());
        LogCapture log;
        // Starting at true means that a throw, which skips the assignment, would also fail the
        // EXPECT_FALSE below.
        bool loaded = true;
        EXPECT_NO_THROW(loaded = RawFileReader(path).loadFile());
        EXPECT_FALSE(loaded);
        ASSERT_EQ(log.countAt(LOG_ERROR), 1);
        const std::string text = log.lines().back().text;
        // rfind with position 0 works as a "starts with" check: the error text may go on after the
        // quoted field name.
        EXPECT_EQ(text.rfind("Loading raw file failed. " + path + ": header field \"" + field + "\"", 0), 0u) << text;
    }
}

// A header with no data and a file of 0 bytes both load successfully. Each logs its own warning
// once, reports start and end equal to the header's start time (or 0 when there is no header) and
// 0 events, holds a single bookmark, returns empty batches and is at its end.
TEST(RawFileReaderLoad, AFileWithoutDataLoadsEmptyAndSaysSo) {
    struct Case {
        const char* name;
        std::string header;
        uint64_t start;
        std::string warning;
    };
    TempDir dir;
    const std::string path = dir.file("empty.raw");
    // A crash can leave a recording of 0 bytes: not even its header was written.
    for (const Case& c : {Case{"header only", headerFor(1234), 1234, "Raw file " + path + " holds no data after its header."},
                          Case{"0 bytes", "", 0, "Raw file " + path + " is empty: it holds no data."}}) {
        SCOPED_TRACE(c.name);
        writeFileBytes(path, c.header, {});
        // Both cases share one path, so the side file is removed to make the second case build its
        // own index instead of loading the first one's.
        fs::remove(sideFileOf(path));
        LogCapture log;
        RawFileReader reader(path);
        ASSERT_TRUE(reader.loadFile());
        EXPECT_EQ(log.count(LOG_WARN, c.warning), 1);
        uint64_t start = 9;
        uint64_t end = 9;
        uint64_t total = 9;
        reader.getStartTimeStamp(start);
        reader.getEndTimeStamp(end);
        reader.getMaxEvents(total);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.start);
        EXPECT_EQ(total, 0u);
        // Even with no data the index holds one bookmark.
        EXPECT_EQ(reader.getAllBookmarks().size(), 1u);
        EXPECT_TRUE(reader.getNEvents(5)->empty());
        EXPECT_TRUE(reader.getNTimeEvents(5)->empty());
        EXPECT_TRUE(reader.reachedEndOfEvents());
    }
}

// ---- A synthetic recording whose events are known ----

class SyntheticReading : public ::testing::Test {
protected:
    // One synthetic recording (200000 items, seed 7) is written once for the whole suite, and
    // every test loads its own reader from it. Static raw pointers keep the file between tests.
    static void SetUpTestSuite() {
        dir = new TempDir;
        SyntheticOptions options;
        options.items = 200000;
        options.seed = 7;
        options.startTime = 30000000;  // past 2^24 us: the header places the time words
        file = new SyntheticFile(writeSynthetic(*dir, "synthetic.raw", options, options.startTime));
    }
    static void TearDownTestSuite() {
        // The file lives inside the temporary directory, so it is deleted before the directory.
        delete file;
        delete dir;
    }
    static TempDir* dir;
    static SyntheticFile* file;
};
TempDir* SyntheticReading::dir = nullptr;
SyntheticFile* SyntheticReading::file = nullptr;

// The start time is the header's 30000000, not the first event's time. The end time lies at or
// after the last event but less than 4096 past it. A fresh reader stands at event 0 and at the
// start time.
TEST_F(SyntheticReading, LoadsTheFigures) {
    auto reader = loadReader(file->path);
    ASSERT_TRUE(reader);
    const auto& events = file->stream.events;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t total = 0;
    reader->getStartTimeStamp(start);
    reader->getEndTimeStamp(end);
    reader->getMaxEvents(total);
    EXPECT_EQ(total, events.size());
    EXPECT_EQ(start, 30000000u);
    EXPECT_LE(start, events.front().timestamp);
    EXPECT_GE(end, events.back().timestamp);
    EXPECT_LT(end, events.back().timestamp + 4096);
    EXPECT_EQ(reader->getCurrentPosEventNum(), 0u);
    EXPECT_EQ(reader->getCurrentPosTimeStamp(), start);
    EXPECT_GT(reader->getAllBookmarks().size(), 10u);
}

// Batch sizes run from single events to 1000000. After a full read the position is the event
// count, and the time position is the last event's time plus 1.
TEST_F(SyntheticReading, BatchesByCountReturnEveryEventOnce) {
    for (uint64_t n : {uint64_t(1), uint64_t(7), uint64_t(320), uint64_t(4099), uint64_t(131072), uint64_t(1000000)}) {
        SCOPED_TRACE(n);
        auto reader = loadReader(file->path);
        ASSERT_TRUE(reader);
        const std::vector<Event2D> all = readAllByCount(*reader, n);
        ASSERT_EQ(all.size(), file->stream.events.size());
        EXPECT_TRUE(all == file->stream.events);
        EXPECT_EQ(reader->getCurrentPosEventNum(), file->stream.events.size());
        EXPECT_EQ(reader->getCurrentPosTimeStamp(), file->stream.events.back().timestamp + 1);
        EXPECT_TRUE(reader->reachedEndOfEvents());
    }
}

TEST_F(SyntheticReading, TwoHalfBatchesEqualOneWholeBatch) {
    auto a = loadReader(file->path);
    auto b = loadReader(file->path);
    // Two independent readers of the same file: one is read in two halves, the other in one batch.
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 5; ++i) {
        // The first batch is copied out before the next call, because the reader reuses its result
        // buffer (see TheResultBufferIsReusedByTheNextCall).
        std::vector<Event2D> halves(*a->getNEvents(5000));
        const auto second = a->getNEvents(5000);
        halves.insert(halves.end(), second->begin(), second->end());
        const auto whole = b->getNEvents(10000);
        ASSERT_EQ(halves.size(), 10000u);
        ASSERT_TRUE(halves == *whole) << i;
    }
}

// Each time batch holds only events in [windowStart, windowStart + span). The time position moves
// on by exactly span per call, even when a window is empty, and the event position always equals
// the number of events collected so far.
TEST_F(SyntheticReading, BatchesByTimeKeepTheirWindows) {
    const auto& events = file->stream.events;
    for (uint64_t span : {uint64_t(1), uint64_t(333), uint64_t(10000), uint64_t(5000000)}) {
        SCOPED_TRACE(span);
        auto reader = loadReader(file->path);
        ASSERT_TRUE(reader);
        std::vector<Event2D> all;
        // Windows are counted from the reader's starting time, which is the header start of
        // 30000000.
        uint64_t windowStart = reader->getCurrentPosTimeStamp();
        while (!reader->reachedEndOfEvents()) {
            const auto batch = reader->getNTimeEvents(span);
            for (const Event2D& e : *batch) {
                ASSERT_GE(e.timestamp, windowStart);
                ASSERT_LT(e.timestamp, windowStart + span);
            }
            all.insert(all.end(), batch->begin(), batch->end());
            windowStart += span;
            ASSERT_EQ(reader->getCurrentPosTimeStamp(), windowStart);
            ASSERT_EQ(reader->getCurrentPosEventNum(), all.size());
        }
        ASSERT_TRUE(all == events);
    }
}

// Count batches of 777 and time windows of 97 alternate; the positions must agree after each
// switch, and the total must equal the encoded stream.
TEST_F(SyntheticReading, CountAndTimeBatchesMixed) {
    auto reader = loadReader(file->path);
    ASSERT_TRUE(reader);
    std::vector<Event2D> all;
    for (int i = 0; !reader->reachedEndOfEvents(); ++i) {
        const auto batch = i % 2 == 0 ? reader->getNEvents(777) : reader->getNTimeEvents(97);
        all.insert(all.end(), batch->begin(), batch->end());
        ASSERT_EQ(reader->getCurrentPosEventNum(), all.size());
    }
    EXPECT_TRUE(all == file->stream.events);
}

// A request for 0 events returns an empty batch and moves neither position, so the next single
// event is event 100.
TEST_F(SyntheticReading, ZeroEventsLeaveThePositionAlone) {
    auto reader = loadReader(file->path);
    ASSERT_TRUE(reader);
    reader->getNEvents(100);
    const uint64_t time = reader->getCurrentPosTimeStamp();
    EXPECT_TRUE(reader->getNEvents(0)->empty());
    EXPECT_EQ(reader->getCurrentPosEventNum(), 100u);
    EXPECT_EQ(reader->getCurrentPosTimeStamp(), time);
    EXPECT_TRUE(*reader->getNEvents(1) == std::vector<Event2D>{file->stream.events[100]});
}

// Both calls return the same buffer: the second call overwrites the first result with events 10 to
// 12. Only a copy keeps the first batch.
TEST_F(SyntheticReading, TheResultBufferIsReusedByTheNextCall) {
    auto reader = loadReader(file->path);
    ASSERT_TRUE(reader);
    const auto first = reader->getNEvents(10);
    const std::vector<Event2D> copy(*first);
    const auto second = reader->getNEvents(3);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->size(), 3u);
    EXPECT_TRUE(std::equal(first->begin(), first->end(), file->stream.events.begin() + 10));
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), file->stream.events.begin()));
}

// 5 events before the end, a request for 100 returns those 5, warns once and leaves the reader at
// its end.
TEST_F(SyntheticReading, AskingForMoreThanRemainsWarnsAndReturnsTheRest) {
    auto reader = loadReader(file->path);
    ASSERT_TRUE(reader);
    const size_t total = file->stream.events.size();
    ASSERT_TRUE(reader->seekNEvents(total - 5));
    LogCapture log;
    const auto batch = reader->getNEvents(100);
    EXPECT_EQ(batch->size(), 5u);
    EXPECT_EQ(log.count(LOG_WARN, "Requested number of events exceeds total number of events."), 1);
    EXPECT_TRUE(reader->reachedEndOfEvents());
}

// A seek before the start fails and places the time position at start - 1, just before the first
// event. A 0-wide window there is empty and warns. A window from the end - 10 position that runs
// past the end warns once and reaches the end; a further window returns nothing and logs a
// different warning.
TEST_F(SyntheticReading, TimeWindowsOutsideTheDataWarn) {
    auto reader = loadReader(file->path);
    ASSERT_TRUE(reader);
    uint64_t start = 0;
    uint64_t end = 0;
    reader->getStartTimeStamp(start);
    reader->getEndTimeStamp(end);
    {
        LogCapture log;
        EXPECT_FALSE(reader->seekTime(start - 1000));
        EXPECT_EQ(reader->getCurrentPosTimeStamp(), start - 1);
        EXPECT_TRUE(reader->getNTimeEvents(0)->empty());
        EXPECT_EQ(log.count(LOG_WARN, "Requested interval is before start timestamp."), 1);
        EXPECT_EQ(reader->getCurrentPosEventNum(), 0u);
        // The position stays just before the first event: nothing is lost.
        const auto next = reader->getNTimeEvents(100);
        ASSERT_FALSE(next->empty());
        EXPECT_EQ(next->front(), file->stream.events.front());
    }
    {
        ASSERT_TRUE(reader->seekTime(end - 10));
        LogCapture log;
        reader->getNTimeEvents(1000);
        EXPECT_EQ(log.count(LOG_WARN, "Requested interval exceeds end timestamp."), 1);
        EXPECT_TRUE(reader->reachedEndOfEvents());
        EXPECT_TRUE(reader->getNTimeEvents(1000)->empty());
        EXPECT_EQ(log.count(LOG_WARN, "Current read pos exceeds end timestamp."), 1);
        // After the end the event position equals the total number of events.
        EXPECT_EQ(reader->getCurrentPosEventNum(), file->stream.events.size());
    }
}

// If a count batch stops partway through the events that share the last timestamp, the next time
// window still returns the ones left.
TEST_F(SyntheticReading, EventsOfTheEndTimeLeftByACountBatchComeWithTheNextWindow) {
    auto reader = loadReader(file->path);
    ASSERT_TRUE(reader);
    const auto& events = file->stream.events;
    // Stop a count batch inside the run of events that share the last time.
    size_t firstOfLastTime = events.size() - 1;
    // Walks back to the first event of the final run; for example, with 4 events at the last time,
    // it stops 3 below the last index.
    while (firstOfLastTime > 0 && events[firstOfLastTime - 1].timestamp == events.back().timestamp) {
        --firstOfLastTime;
    }
    uint64_t end = 0;
    reader->getEndTimeStamp(end);
    // The test is skipped unless at least two events share the last time and that time is also the
    // reported end.
    if (events.size() - firstOfLastTime < 2 || end != events.back().timestamp) {
        GTEST_SKIP() << "the last time holds one event only";
    }
    ASSERT_TRUE(reader->seekNEvents(firstOfLastTime));
    ASSERT_EQ(reader->getNEvents(1)->size(), 1u);
    const auto rest = reader->getNTimeEvents(10);
    // One event of the run was taken by the count batch, so the window returns the rest: 3 in the
    // 4-event example.
    EXPECT_EQ(rest->size(), events.size() - firstOfLastTime - 1);
}

// The trigger list is complete right after loading and does not grow while reading. The callback
// sees each trigger once during a full read. Bookmark lists, joined in key order, rebuild the
// whole list, and each trigger's time is at or after its bookmark's key.
TEST_F(SyntheticReading, TheTriggerListHoldsEachTriggerOnce) {
    auto reader = loadReader(file->path);
    ASSERT_TRUE(reader);
    const auto& expected = file->stream.triggers;
    ASSERT_GT(expected.size(), 10u);
    EXPECT_EQ(reader->getTriggerList(), expected);
    std::vector<EventTriggerIn> seen;
    const uint32_t id = reader->addTriggerInCallback([&seen](EventTriggerIn t) { seen.push_back(t); });
    readAllByCount(*reader, 5000);
    EXPECT_EQ(seen, expected);
    // Reading does not add to the list.
    EXPECT_EQ(reader->getTriggerList(), expected);
    // Per bookmark, the triggers of its stretch, in file order.
    std::vector<EventTriggerIn> joined;
    for (const auto& [key, bookmark] : reader->getAllBookmarks()) {
        EXPECT_EQ(reader->getTriggerListForBookmark(key), bookmark.triggers);
        joined.insert(joined.end(), bookmark.triggers.begin(), bookmark.triggers.end());
        for (const EventTriggerIn& t : bookmark.triggers) {
            EXPECT_GE(t.timestamp, key);
        }
    }
    EXPECT_EQ(joined, expected);
    // For a key that names no bookmark, here 1, the list is empty.
    EXPECT_TRUE(reader->getTriggerListForBookmark(1).empty());
    EXPECT_TRUE(reader->removeTriggerInCallback(id));
    // A removed id cannot be removed a second time.
    EXPECT_FALSE(reader->removeTriggerInCallback(id));
    reader->clearTriggerList();
    EXPECT_TRUE(reader->getTriggerList().empty());
}

// Ids count up from 0 and are not reused after a removal: after removing 0, the next id is 2. An
// id never handed out cannot be removed.
TEST_F(SyntheticReading, CallbackIdsCountUpFromZero) {
    auto reader = loadReader(file->path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->addTriggerInCallback([](EventTriggerIn) {}), 0u);
    EXPECT_EQ(reader->addTriggerInCallback([](EventTriggerIn) {}), 1u);
    EXPECT_TRUE(reader->removeTriggerInCallback(0));
    EXPECT_EQ(reader->addTriggerInCallback([](EventTriggerIn) {}), 2u);
    EXPECT_FALSE(reader->removeTriggerInCallback(7));
}

// A seek to the middle trigger's time makes the callback report exactly the triggers from that
// time on.
TEST_F(SyntheticReading, ASeekDeliversTheTriggersFromThePositionOn) {
    auto reader = loadReader(file->path);
    ASSERT_TRUE(reader);
    const auto& triggers = file->stream.triggers;
    const EventTriggerIn& middle = triggers[triggers.size() / 2];
    std::vector<EventTriggerIn> seen;
    reader->addTriggerInCallback([&seen](EventTriggerIn t) { seen.push_back(t); });
    ASSERT_TRUE(reader->seekTime(middle.timestamp));
    readAllByCount(*reader, 10000);
    // The first trigger at or after the time is searched for, because earlier triggers may share
    // the middle trigger's timestamp and must be delivered too.
    const auto from = std::find_if(triggers.begin(), triggers.end(),
                                   [&](const EventTriggerIn& t) { return t.timestamp >= middle.timestamp; });
    EXPECT_EQ(seen, std::vector<EventTriggerIn>(from, triggers.end()));
}

// When the data is exactly two read chunks long, the last event before the chunk end is still
// delivered. A chunk of READ_BUFFER_SIZE bytes holds READ_BUFFER_SIZE / 2 words of 2 bytes.
TEST(RawFileReaderLoad, ADataPartOfWholeChunksIsReadCompletely) {
    // Single events on one row with fixed word counts, padded to exactly two chunks of data.
    Evt3TestEncoder encoder;
    std::vector<Event2D> events;
    uint64_t time = 100;
    // Events are added until fewer than 8 words remain before the two-chunk mark; the assertion
    // below checks that no event overshot it.
    while (encoder.words().size() < 2 * RawFileReader::READ_BUFFER_SIZE / 2 - 8) {
        const Event2D e(static_cast<uint16_t>(time % 1280), 3, 1, time);
        encoder.addEvent(e);
        events.push_back(e);
        time += 3;
    }
    // The pad words that fill up to the boundary add no events.
    while (encoder.words().size() < 2 * RawFileReader::READ_BUFFER_SIZE / 2) {
        encoder.addWord(evt3word::continued4(0));
    }
    // The data must end exactly on the second chunk boundary.
    ASSERT_EQ(encoder.bytes().size(), 2 * RawFileReader::READ_BUFFER_SIZE);
    TempDir dir;
    const std::string path = dir.file("chunks.raw");
    writeFileBytes(path, headerFor(100), encoder.bytes());
    auto reader = loadReader(path);
    ASSERT_TRUE(reader);
    // A batch size of 999 that does not divide the event count also crosses the chunk boundary
    // inside a batch.
    EXPECT_TRUE(readAllByCount(*reader, 999) == events);
}

} // namespace
