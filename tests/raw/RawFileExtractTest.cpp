// Cutting a time range out of a recording: the new file is a valid raw file whose events (and
// triggers) are exactly those of the range, whatever state the decoder was in at the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "RawTestSupport.h"
#include "evt3/Evt3RawFile.h"
#include "evt3/Evt3ReferenceDecoder.h"
#include "rawfile/SmallDisk.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

namespace fs = std::filesystem;

// Returns the events from the first one at or after a up to, but not including, the first one at
// or after b, searching only past the first. With toTheEnd it keeps every event to the end
// instead. For example, with events at times 10, 20, 20 and 30, a = 15 and b = 20 both land on
// index 1, so the result is empty.
std::vector<Event2D> inRange(const std::vector<Event2D>& events, uint64_t a, uint64_t b, bool toTheEnd) {
    // Events from the first at or after a up to the first at or after b, in file order.
    auto first = std::find_if(events.begin(), events.end(), [a](const Event2D& e) { return e.timestamp >= a; });
    auto last = toTheEnd ? events.end()
                         : std::find_if(first, events.end(), [b](const Event2D& e) { return e.timestamp >= b; });
    return std::vector<Event2D>(first, last);
}

// Keeps the triggers in the half-open range [a, b) in their original order. With toTheEnd it keeps
// every trigger at or after a instead.
std::vector<EventTriggerIn> triggersInRange(const std::vector<EventTriggerIn>& triggers, uint64_t a, uint64_t b,
                                            bool toTheEnd) {
    std::vector<EventTriggerIn> out;
    for (const EventTriggerIn& t : triggers) {
        // A trigger stamped exactly b is left out unless the range runs to the end of the file.
        if (t.timestamp >= a && (toTheEnd || t.timestamp < b)) {
            out.push_back(t);
        }
    }
    return out;
}

// Each test gets a fresh synthetic recording and a loaded reader, and its start and end times are
// read once in SetUp.
class Extraction : public ::testing::Test {
protected:
    void SetUp() override {
        SyntheticOptions o;
        o.items = 150000;
        o.seed = 41;
        o.startTime = 25000000;
        // A trigger every 900 items and half the items as vector groups, so cuts land beside
        // triggers and inside groups.
        o.triggerEvery = 900;
        o.vectorPercent = 50;
        file = writeSynthetic(dir, "source.raw", o, o.startTime);
        reader = loadReader(file.path);
        ASSERT_TRUE(reader);
        reader->getStartTimeStamp(start);
        reader->getEndTimeStamp(end);
    }

    // Extracts [a, b] into cut.raw and checks the copy's header, event count, events, triggers and
    // bytes against the source.
    void checkRange(uint64_t a, uint64_t b) {
        SCOPED_TRACE("range " + std::to_string(a) + " .. " + std::to_string(b));
        // Each range is written over the previous one; the previous one's side file goes with it.
        const std::string out = dir.file("cut.raw");
        // At or past the file's end the extraction keeps every remaining event, so the expectation
        // must too.
        const bool toTheEnd = b >= end;
        const std::vector<Event2D> expected = inRange(file.stream.events, a, b, toTheEnd);
        ASSERT_TRUE(reader->extractEventData(a, b, out));
        EXPECT_FALSE(fs::exists(dir.file("cut.qnmark.tmp")));
        // After extracting, the source reader is expected to be positioned at a.
        EXPECT_EQ(reader->getCurrentPosTimeStamp(), a);

        auto cut = loadReader(out);
        ASSERT_TRUE(cut);
        DvsFileInfo info;
        cut->getFileInfo(info);
        // The copy's header start time is a, not the source's start time.
        EXPECT_EQ(info.dvsStartTimestamp, a);
        EXPECT_EQ(info.serialNumber, "TEST0001");
        uint64_t total = 0;
        cut->getMaxEvents(total);
        EXPECT_EQ(total, expected.size());
        EXPECT_TRUE(readAllByCount(*cut, 4000) == expected);
        EXPECT_EQ(cut->getTriggerList(), triggersInRange(file.stream.triggers, a, b, toTheEnd));

        // The source's bytes follow, unchanged, after at most four state words.
        const Evt3RawFile written = loadEvt3RawFile(out);
        const Evt3RawFile source = loadEvt3RawFile(file.path);
        // The first 8 bytes are four 16-bit words of decoder state; everything after them must
        // occur as one contiguous run in the source's data.
        ASSERT_GE(written.data.size(), 8u);
        const auto body = written.data.begin() + 8;
        const auto found = std::search(source.data.begin(), source.data.end(), body, written.data.end());
        EXPECT_NE(found, source.data.end());
    }

    TempDir dir;
    SyntheticFile file;
    std::unique_ptr<RawFileReader> reader;
    uint64_t start = 0;
    uint64_t end = 0;
};

// Extracting the full span copies the data part byte for byte and stamps the source's own start
// time in the header.
TEST_F(Extraction, TheWholeFileCopiesTheWholeDataPart) {
    const std::string out = dir.file("all.raw");
    ASSERT_TRUE(reader->extractEventData(start, end, out));
    const Evt3RawFile written = loadEvt3RawFile(out);
    const Evt3RawFile source = loadEvt3RawFile(file.path);
    EXPECT_EQ(written.data, source.data);
    EXPECT_NE(written.header.find("% dvs_start_timestamp " + std::to_string(start) + "\n"), std::string::npos);
    auto cut = loadReader(out);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(readAllByCount(*cut, 100000) == file.stream.events);
}

// Covers a range from the start, a range to the end, a one-microsecond range and ranges crossing
// several bookmarks.
TEST_F(Extraction, RangesGiveExactlyTheirEvents) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {
        {start, start + 5000}, {start + 7000, end}, {start + 12345, start + 12346}, {start + 1000, start + 30001}};
    // Ranges that begin and end at bookmarks (whose time the events before them share).
    std::vector<uint64_t> keys;
    for (const auto& [key, bookmark] : reader->getAllBookmarks()) {
        keys.push_back(key);
    }
    // Indices up to 4 and size - 2 are read below, so at least six bookmarks are needed.
    ASSERT_GE(keys.size(), 6u);
    ranges.push_back({keys[1], keys[3]});
    // Both ends fall one microsecond off a bookmark time, just inside the span between bookmarks 2
    // and 4.
    ranges.push_back({keys[2] + 1, keys[4] - 1});
    ranges.push_back({keys[keys.size() - 2], end});
    for (const auto& [a, b] : ranges) {
        checkRange(a, b);
    }
}

// Each refused call is expected to log its own error line. The times cover an empty range, a start
// before the file, an end past it and a reversed range.
TEST_F(Extraction, ABadRangeIsRefused) {
    LogCapture log;
    EXPECT_FALSE(reader->extractEventData(start + 100, start + 100, dir.file("x.raw")));
    EXPECT_TRUE(log.has(LOG_ERROR, "There is no data in the interval."));
    EXPECT_FALSE(reader->extractEventData(start - 1, start + 100, dir.file("x.raw")));
    const std::string range = "'s range [" + std::to_string(start) + ", " + std::to_string(end) + "].";
    EXPECT_TRUE(log.has(LOG_ERROR, "No start timestamp found: " + std::to_string(start - 1) + " is outside " +
                                       file.path + range));
    EXPECT_FALSE(reader->extractEventData(start, end + 1, dir.file("x.raw")));
    EXPECT_TRUE(log.has(LOG_ERROR, "No end timestamp found: " + std::to_string(end + 1) + " is outside " +
                                       file.path + range));
    EXPECT_FALSE(reader->extractEventData(start + 20000, start + 100, dir.file("x.raw")));
    EXPECT_TRUE(log.has(LOG_ERROR, "Start time must be less than or equal to end time."));
    // None of the refused ranges may leave an output file behind.
    EXPECT_FALSE(fs::exists(dir.file("x.raw")));

    // A directory as the output path fails at open time rather than at range checking.
    EXPECT_FALSE(reader->extractEventData(start, start + 1000, dir.path()));
    EXPECT_TRUE(log.has(LOG_ERROR, "Failed to open output file: " + dir.path() + "."));
}

// The recording's own path is refused whether written plainly or through a "./" component. Its
// bytes stay unchanged and the reader can still read events.
TEST_F(Extraction, NeverOverwritesItsOwnRecording) {
    const std::vector<uint8_t> before = readFileBytes(file.path);
    EXPECT_FALSE(reader->extractEventData(start, start + 1000, file.path));
    EXPECT_FALSE(reader->extractEventData(start, start + 1000, dir.path() + "/./source.raw"));
    EXPECT_EQ(readFileBytes(file.path), before);
    EXPECT_TRUE(readAllByCount(*reader, 50000).size() > 0);
}

// A disk that fills during the copy: false with its line, and no partial recording left under the
// output name that would load as if it were the whole range.
TEST_F(Extraction, OntoADiskThatFillsLeavesNoPartialRecording) {
    // Mounting the small disk needs root, so the test is skipped where that fails.
    SmallDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << "needs root to mount a small disk";
    }
    constexpr size_t ROOM_LEFT = 128 * 1024;
    // The whole-file copy must be larger than the room left, or it would not hit the full disk.
    ASSERT_GT(fs::file_size(file.path), 2 * ROOM_LEFT) << "the copy must outgrow the room left";
    const std::string filler = disk.file("filler");
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(64 * 1024, 'x');
        // Writes 64 KiB blocks until a write or flush fails, which fills the disk.
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }
    // Shrinking the filler frees exactly ROOM_LEFT bytes for the extraction to run into.
    fs::resize_file(filler, fs::file_size(filler) - ROOM_LEFT);
    const std::string out = disk.file("cut.raw");
    LogCapture log;
    EXPECT_FALSE(reader->extractEventData(start, end, out));
    EXPECT_TRUE(log.has(LOG_ERROR, "Failed to write the expected number of bytes to " + out + "."));
    EXPECT_FALSE(fs::exists(out));
    // Only the filler remains, so neither the output nor any temporary side file is left behind.
    EXPECT_EQ(entryNames(disk.path()), std::vector<std::string>{"filler"});
}

TEST(ExtractionCuts, CutsInsideGroupsAndRowsKeepEveryEvent) {
    // A stream on a single row and whose vector groups are long: a cut almost always falls
    // where a fresh decoder would know neither row nor vector base.
    TempDir dir;
    SyntheticOptions o;
    o.items = 80000;
    o.seed = 43;
    o.height = 1;
    o.vectorPercent = 90;
    o.startTime = 9000;
    const SyntheticFile file = writeSynthetic(dir, "rows.raw", o, o.startTime);
    auto reader = loadReader(file.path);
    ASSERT_TRUE(reader);
    uint64_t start = 0;
    uint64_t end = 0;
    reader->getStartTimeStamp(start);
    reader->getEndTimeStamp(end);
    // Windows 997 µs wide start every 1733 µs from one past the start. The loop stops before a
    // window would reach the end, so b is always below end and toTheEnd is false.
    for (uint64_t a = start + 1; a + 997 < end; a += 1733) {
        const uint64_t b = a + 997;
        const std::string out = dir.file("c.raw");
        fs::remove(out);
        fs::remove(dir.file("c.qnmark.tmp"));
        ASSERT_TRUE(reader->extractEventData(a, b, out)) << a;
        auto cut = loadReader(out);
        ASSERT_TRUE(cut);
        ASSERT_TRUE(readAllByCount(*cut, 10000) == inRange(file.stream.events, a, b, false)) << a;
    }
}

TEST(ExtractionCuts, RealRecordingsCutToTheirRanges) {
    for (const char* name : {"ecc_evt3_trigger_1280x720.raw", "ecpy_test_events_1_640x480.raw"}) {
        SCOPED_TRACE(name);
        const Evt3RawFile file = loadEvt3RawFile(realRecording(name));
        const Evt3ReferenceResult ref = referenceDecode(file.words(), 1280, 720);
        TempDir dir;
        const std::string path = dir.file("r.raw");
        writeFileBytes(path, file.header, file.data);
        auto reader = loadReader(path);
        ASSERT_TRUE(reader);
        uint64_t start = 0;
        uint64_t end = 0;
        reader->getStartTimeStamp(start);
        reader->getEndTimeStamp(end);
        const uint64_t span = end - start;
        // Covers a middle range, a range running to the end and a range from the very start.
        for (const auto& [a, b] : std::vector<std::pair<uint64_t, uint64_t>>{
                 {start + span / 5, start + span / 2}, {start + span / 3, end}, {start, start + span / 7}}) {
            const std::string out = dir.file("cut.raw");
            fs::remove(out);
            fs::remove(dir.file("cut.qnmark.tmp"));
            ASSERT_TRUE(reader->extractEventData(a, b, out));
            auto cut = loadReader(out);
            ASSERT_TRUE(cut);
            // The expected events come from the reference decode of the whole file, cut the same
            // way the reader is asked to cut it.
            EXPECT_TRUE(readAllByCount(*cut, 5000) == inRange(ref.events, a, b, b >= end)) << a << " " << b;
            // From the start time on, the copy begins with the data (and any trigger before the first event).
            EXPECT_EQ(cut->getTriggerList(), triggersInRange(ref.triggers, a <= start ? 0 : a, b, b >= end));
        }
    }
}

} // namespace
