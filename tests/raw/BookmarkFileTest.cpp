// The bookmark side file: its path, its bytes (checked against bytes built here from the layout),
// reuse by later loads, and a rebuild on every check that fails, damaged files included.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <type_traits>

#include "FileReader/BookmarkFileFormat.h"
#include "LogCapture.h"
#include "RawTestSupport.h"
#include "evt3/Evt3ReferenceDecoder.h"
#include "evt3/Evt3TestEncoder.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

namespace fs = std::filesystem;

static_assert(std::is_same_v<decltype(RawFileReader::Bookmark::eventCount), uint64_t>,
              "event counts pass 2^32 at high rates");

// CRC-8 with polynomial 0x07, initial value 0, no reflection, no final XOR.
uint8_t crc8(const std::vector<uint8_t>& bytes, size_t size) {
    uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; ++b) {
            crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return crc;
}
uint8_t crc8(const std::vector<uint8_t>& bytes) { return crc8(bytes, bytes.size()); }

// A state with every field away from its default, and still one a decoder can be in (mid-way through
// a carried group, a jump series and a hold after a gap).
EVT3Decoder::StreamState everyFieldSet() {
    EVT3Decoder::StreamState s;
    for (size_t i = 0; i < s.status.lastPayload.size(); ++i) {
        s.status.lastPayload[i] = static_cast<uint16_t>(0x101 + i);
    }
    s.rowSelected = true;
    s.rowWordIsY = true;
    s.vectorBaseValid = true;
    s.timeLowSeen = true;
    s.timeHighSeen = true;
    s.firstTimestampSet = true;
    s.lastTimestamp = 0x123456789AULL;
    s.firstTimestamp = 0x42;
    s.carryWords = {0x4001, 0x4002, 0, 0};
    s.carryCount = 2;
    s.missingWords = 1;
    s.resyncNeeds = 6;
    s.jumpWords = 2;
    s.jumpCandidate = 0x7654321;
    s.jumpFrom = 0x5000;
    s.resyncPhase = EVT3Decoder::RESYNC_DECIDING;
    s.resyncFloor = 0x5800;
    s.resyncHigh = 0x6000;
    s.resyncLowAfter = 0x123;
    s.holdAfterDecision = true;
    s.heldWords = {0x6900, 0x0003, 0x201E};
    s.heldStretches = {0, 2};
    return s;
}

// Each field's bytes by its name.
std::map<std::string, std::vector<uint8_t>> fieldBytes(const EVT3Decoder::StreamState& state) {
    std::map<std::string, std::vector<uint8_t>> out;
    EVT3Decoder::StreamState::forEachField(state, [&](const char* name, const auto& field) {
        EVT3Decoder::StreamState one;
        EVT3Decoder::StreamState::forEachField(one, [&](const char* other, auto& target) {
            if constexpr (std::is_same_v<std::decay_t<decltype(target)>, std::decay_t<decltype(field)>>) {
                if (std::string(other) == name) {
                    target = field;
                }
            }
        });
        std::vector<uint8_t> all;
        BookmarkFileFormat::encodeState(all, one);
        out[name] = all;
    });
    return out;
}

// A field added to the decoder's state is saved in the side file, or this fails with its name: the
// state above sets every field, and each must come back.
TEST(BookmarkState, EveryFieldOfTheDecoderStateIsSavedAndReadBack) {
    const EVT3Decoder::StreamState set = everyFieldSet();
    const auto setBytes = fieldBytes(set);
    const auto defaultBytes = fieldBytes(EVT3Decoder::StreamState());
    for (const auto& [name, bytes] : setBytes) {
        EXPECT_NE(bytes, defaultBytes.at(name)) << name << " is not set by the test, or not saved";
    }
    std::vector<uint8_t> saved;
    BookmarkFileFormat::encodeState(saved, set);
    // The state's bytes as the start of a file (the CRC byte after them is never read).
    auto read = [&](size_t size, EVT3Decoder::StreamState& state, uint64_t& left) {
        size_t at = 0;
        BookmarkFileFormat::Input in(
            [&](uint8_t* out, size_t n) {
                n = std::min(n, size - at);
                std::copy(saved.begin() + static_cast<std::ptrdiff_t>(at),
                          saved.begin() + static_cast<std::ptrdiff_t>(at + n), out);
                at += n;
                return n;
            },
            size + 1);
        std::string error;
        const bool ok = BookmarkFileFormat::decodeState(in, state, error);
        left = in.remaining();
        return ok;
    };
    EVT3Decoder::StreamState back;
    uint64_t left = 0;
    ASSERT_TRUE(read(saved.size(), back, left));
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(back == set);
    // And a decoder takes it as it is.
    EVT3Decoder decoder(1280, 720);
    decoder.setStreamState(back);
    EXPECT_TRUE(decoder.getStreamState() == set);
    for (size_t cut = 0; cut < saved.size(); ++cut) {
        EVT3Decoder::StreamState partial;
        EXPECT_FALSE(read(cut, partial, left)) << cut;
    }
    std::vector<uint8_t> empty;
    BookmarkFileFormat::encodeState(empty, EVT3Decoder::StreamState());
    EXPECT_EQ(empty.size(), BookmarkFileFormat::STATE_BYTES);
}

TEST(BookmarkCrc, MatchesTheCheckValues) {
    EXPECT_EQ(crc8(std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xF4);
    EXPECT_EQ(crc8(std::vector<uint8_t>{'a', 'b', 'c'}), 0x5F);
    EXPECT_EQ(crc8(std::vector<uint8_t>{}), 0x00);
}

// Little-endian writer for the expected bytes.
struct Bytes {
    std::vector<uint8_t> v;
    void text(const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }
    void u8(uint8_t x) { v.push_back(x); }
    void u16(uint16_t x) {
        u8(static_cast<uint8_t>(x));
        u8(static_cast<uint8_t>(x >> 8));
    }
    void u32(uint32_t x) {
        for (int i = 0; i < 4; ++i) {
            u8(static_cast<uint8_t>(x >> (8 * i)));
        }
    }
    void u64(uint64_t x) {
        for (int i = 0; i < 8; ++i) {
            u8(static_cast<uint8_t>(x >> (8 * i)));
        }
    }
    void crc() { v.push_back(crc8(v)); }
};

const std::string VERSION = RawFileReader::BOOKMARK_VERSION;

// The content line: FNV-1a (64 bits) over the recording's size (8 bytes, little-endian), its first
// 128 KiB and its last 128 KiB (or all of it, twice, when it is shorter).
std::string contentOf(const std::string& rawPath) {
    const std::vector<uint8_t> bytes = readFileBytes(rawPath);
    const size_t piece = std::min<size_t>(bytes.size(), RawFileReader::READ_BUFFER_SIZE);
    uint64_t hash = 0xCBF29CE484222325ULL;
    auto add = [&hash](uint8_t byte) { hash = (hash ^ byte) * 0x100000001B3ULL; };
    for (int i = 0; i < 8; ++i) {
        add(static_cast<uint8_t>(static_cast<uint64_t>(bytes.size()) >> (8 * i)));
    }
    for (size_t i = 0; i < piece; ++i) {
        add(bytes[i]);
    }
    for (size_t i = bytes.size() - piece; i < bytes.size(); ++i) {
        add(bytes[i]);
    }
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The text part; without a content line when `content` is empty (the first versions had none).
void textPart(Bytes& b, const std::string& version, uint64_t size, unsigned width, unsigned height,
              const std::string& content) {
    b.text("version:" + version + "\n");
    b.text("max_byte:" + std::to_string(size) + "\n");
    b.text("sensor_width:" + std::to_string(width) + "\n");
    b.text("sensor_height:" + std::to_string(height) + "\n");
    if (!content.empty()) {
        b.text("content:" + content + "\n");
    }
    b.u8(0);
}

// Every field of the decoder's state in its order, as the layout in BookmarkFileFormat.h says.
void state(Bytes& b, const EVT3Decoder::StreamState& s) {
    for (uint16_t p : s.status.lastPayload) {
        b.u16(p);
    }
    for (bool flag : {s.rowSelected, s.rowWordIsY, s.vectorBaseValid, s.timeLowSeen, s.timeHighSeen,
                      s.firstTimestampSet}) {
        b.u8(flag ? 1 : 0);
    }
    b.u64(s.lastTimestamp);
    b.u64(s.firstTimestamp);
    for (uint16_t w : s.carryWords) {
        b.u16(w);
    }
    b.u8(s.carryCount);
    b.u64(s.missingWords);
    b.u8(s.resyncNeeds);
    b.u8(s.jumpWords);
    b.u64(s.jumpCandidate);
    b.u64(s.jumpFrom);
    b.u8(s.resyncPhase);
    b.u64(s.resyncFloor);
    b.u64(s.resyncHigh);
    b.u16(s.resyncLowAfter);
    b.u8(s.holdAfterDecision ? 1 : 0);
    b.u64(s.heldWords.size());
    for (uint16_t w : s.heldWords) {
        b.u16(w);
    }
    b.u64(s.heldStretches.size());
    for (uint32_t at : s.heldStretches) {
        b.u32(at);
    }
}

// Bytes of a state whose held words are empty (as every state of a file's index is).
constexpr size_t STATE_BYTES = 32 + 6 + 16 + 8 + 1 + 8 + 1 + 1 + 16 + 1 + 16 + 2 + 1 + 8 + 8;
static_assert(STATE_BYTES == BookmarkFileFormat::STATE_BYTES);
// Where carryCount lies in a state.
constexpr size_t CARRY_COUNT_AT = 32 + 6 + 16 + 8;

Bytes expectedSideFile(const std::map<uint64_t, RawFileReader::Bookmark>& bookmarks, const std::string& rawPath,
                       unsigned width, unsigned height) {
    Bytes b;
    textPart(b, VERSION, fs::file_size(rawPath), width, height, contentOf(rawPath));
    b.u64(bookmarks.size());
    for (const auto& [key, bm] : bookmarks) {
        b.u64(key);
        b.u64(bm.bytePosition);
        state(b, bm.decoderStatus);
        b.u64(bm.timestamp);
        b.u64(bm.eventCount);
        b.u64(bm.triggers.size());
        for (const EventTriggerIn& t : bm.triggers) {
            b.u16(static_cast<uint16_t>(t.id));
            b.u16(static_cast<uint16_t>(t.polarity));
            b.u64(t.timestamp);
        }
    }
    b.crc();
    return b;
}

class SideFile : public ::testing::Test {
protected:
    void SetUp() override {
        SyntheticOptions o;
        o.items = 120000;
        o.seed = 31;
        o.startTime = 20000;
        o.triggerEvery = 700;
        file = writeSynthetic(dir, "rec.raw", o, o.startTime);
        side = dir.file("rec.qnmark.tmp");
    }

    // Loads a reader, expecting a rebuild (with the given warning) or not.
    std::unique_ptr<RawFileReader> load(bool rebuild, const std::string& warning = "") {
        LogCapture log;
        auto reader = loadReader(file.path);
        EXPECT_TRUE(reader);
        if (!reader) {
            return reader;
        }
        EXPECT_EQ(log.count(LOG_WARN, "Bookmark file check failed, re-initialize bookmarks."), rebuild ? 1 : 0);
        if (!warning.empty()) {
            EXPECT_EQ(log.count(LOG_WARN, warning), 1) << warning;
        }
        uint64_t total = 0;
        reader->getMaxEvents(total);
        EXPECT_EQ(total, file.stream.events.size());
        EXPECT_EQ(reader->getTriggerList(), file.stream.triggers);
        return reader;
    }

    // Puts `content` (without CRC) in the side file with a correct CRC.
    void writeSide(std::vector<uint8_t> content) {
        content.push_back(crc8(content));
        writeFileBytes(side, "", content);
    }

    TempDir dir;
    SyntheticFile file;
    std::string side;
};

TEST_F(SideFile, HoldsTheBookmarksInTheLaidOutBytes) {
    auto reader = load(false);
    ASSERT_TRUE(reader);
    const auto& bookmarks = reader->getAllBookmarks();
    const uint64_t rawSize = fs::file_size(file.path);
    const std::vector<uint8_t> bytes = readFileBytes(side);
    EXPECT_EQ(bytes, expectedSideFile(bookmarks, file.path, 1280, 720).v);
    EXPECT_FALSE(fs::exists(side + ".part"));

    // The records themselves: from the start of the data to the end of the file, each count the
    // events a straight decode gives before its offset.
    const uint64_t dataStart = file.header.size();
    ASSERT_GE(bookmarks.size(), 3u);
    EXPECT_EQ(bookmarks.begin()->second.bytePosition, dataStart);
    EXPECT_EQ(bookmarks.begin()->second.eventCount, 0u);
    EXPECT_EQ(bookmarks.rbegin()->second.bytePosition, rawSize);
    EXPECT_EQ(bookmarks.rbegin()->second.eventCount, file.stream.events.size());
    const std::vector<uint16_t>& words = file.stream.words;
    uint64_t previousKey = 0;
    for (const auto& [key, bm] : bookmarks) {
        EXPECT_EQ(bm.timestamp, key);
        EXPECT_TRUE(key == bookmarks.begin()->first || key >= previousKey + RawFileReader::bookmark_period_us ||
                    bm.bytePosition == rawSize);
        previousKey = key;
        const size_t prefixWords = static_cast<size_t>(bm.bytePosition - dataStart) / 2;
        const std::vector<uint16_t> prefix(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(prefixWords));
        const Evt3ReferenceResult ref = referenceDecode(prefix, 1280, 720);
        EXPECT_EQ(bm.eventCount, ref.events.size()) << "bookmark " << key;
        // Events after a bookmark are not earlier than its time.
        if (bm.eventCount < file.stream.events.size()) {
            EXPECT_GE(file.stream.events[bm.eventCount].timestamp, key);
        }
    }
}

TEST_F(SideFile, ALaterLoadReusesIt) {
    auto first = load(false);
    ASSERT_TRUE(first);
    const std::vector<uint8_t> before = readFileBytes(side);
    // Mark the file: a reload that rebuilt it would write it anew.
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(side, stamp);
    auto second = load(false);
    ASSERT_TRUE(second);
    EXPECT_EQ(fs::last_write_time(side), stamp);
    EXPECT_EQ(readFileBytes(side), before);
    EXPECT_EQ(second->getAllBookmarks().size(), first->getAllBookmarks().size());
    EXPECT_TRUE(readAllByCount(*second, 7777) == file.stream.events);
    EXPECT_TRUE(second->seekNEvents(file.stream.events.size() / 2));
    EXPECT_EQ(second->getNEvents(1)->front(), file.stream.events[file.stream.events.size() / 2]);
}

TEST_F(SideFile, EachFailedCheckRebuildsIt) {
    load(false);
    const std::vector<uint8_t> good = readFileBytes(side);
    const uint64_t rawSize = fs::file_size(file.path);
    const size_t textEnd = static_cast<size_t>(std::find(good.begin(), good.end(), 0) - good.begin());
    std::vector<uint8_t> records(good.begin() + static_cast<std::ptrdiff_t>(textEnd + 1), good.end() - 1);

    const std::string content = contentOf(file.path);
    auto withText = [&](const std::string& version, uint64_t size, unsigned w, unsigned h, const std::string& c) {
        Bytes b;
        textPart(b, version, size, w, h, c);
        b.v.insert(b.v.end(), records.begin(), records.end());
        return b.v;
    };
    struct Case {
        const char* name;
        std::string warning;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"wrong crc", "The file has changed",
         [&] {
             auto bad = good;
             bad[bad.size() / 2] ^= 0x10;
             writeFileBytes(side, "", bad);
         }},
        {"empty", "The file content is insufficient to perform CRC validation!", [&] { writeFileBytes(side, "", {}); }},
        {"no text", "Bookmark file has no version information, need to regenerate",
         [&] {
             std::vector<uint8_t> c{0};
             c.insert(c.end(), records.begin(), records.end());
             writeSide(c);
         }},
        {"older version", "Bookmark file version mismatch: expected " + VERSION + ", got 1.0.1",
         [&] { writeSide(withText("1.0.1", rawSize, 1280, 720, content)); }},
        // Its decoder states lack the time-jump series and the held words.
        {"the version before", "Bookmark file version mismatch: expected " + VERSION + ", got 3.0.0",
         [&] { writeSide(withText("3.0.0", rawSize, 1280, 720, content)); }},
        {"other raw size", "The file has changed", [&] { writeSide(withText(VERSION, rawSize - 2, 1280, 720, content)); }},
        {"no raw size", "The file has changed",
         [&] {
             Bytes b;
             b.text("version:" + VERSION + "\nsensor_width:1280\nsensor_height:720\ncontent:" + content + "\n");
             b.u8(0);
             b.v.insert(b.v.end(), records.begin(), records.end());
             writeSide(b.v);
         }},
        {"other content", "The file has changed",
         [&] { writeSide(withText(VERSION, rawSize, 1280, 720, "0123456789abcdef")); }},
        {"no content", "The file has changed", [&] { writeSide(withText(VERSION, rawSize, 1280, 720, "")); }},
        {"other sensor", "The sensor resolution has been changed ",
         [&] { writeSide(withText(VERSION, rawSize, 640, 720, content)); }},
        // The largest side file the recording can have is read: it fails later checks only. (Zeros
        // after a CRC keep it right: this CRC has no final XOR.)
        {"the largest size", "Bookmark file is inconsistent: bytes after the last record",
         [&] {
             writeFileBytes(side, "", good);
             ASSERT_EQ(truncate(side.c_str(), static_cast<off_t>(RawFileReader::maxBookmarkFileSize(rawSize))), 0);
         }},
        {"too large", "The tmp file is too large!",
         [&] {
             writeFileBytes(side, "", good);
             ASSERT_EQ(truncate(side.c_str(), static_cast<off_t>(RawFileReader::maxBookmarkFileSize(rawSize) + 1)), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        auto reader = load(true, c.warning);
        ASSERT_TRUE(reader);
        EXPECT_EQ(readFileBytes(side), good);
        EXPECT_TRUE(readAllByCount(*reader, 50000) == file.stream.events);
    }
}

TEST_F(SideFile, AnOlderVersionIsRebuilt) {
    load(false);
    const std::vector<uint8_t> good = readFileBytes(side);
    // The first version's layout: 32-bit counts and one status byte per record.
    Bytes b;
    textPart(b, "1.0.0", fs::file_size(file.path), 1280, 720, "");
    b.u64(2);
    for (uint64_t key : {uint64_t(20000), uint64_t(30000)}) {
        b.u64(key);
        b.u64(key == 20000 ? file.header.size() : fs::file_size(file.path));
        b.u8(0);
        b.u64(key);
        b.u32(key == 20000 ? 0 : 5);
        b.u64(0);
    }
    b.crc();
    writeFileBytes(side, "", b.v);
    auto reader = load(true, "Bookmark file version mismatch: expected " + VERSION + ", got 1.0.0");
    ASSERT_TRUE(reader);
    EXPECT_EQ(readFileBytes(side), good);
}

// Damage that a CRC cannot see (a file written with a correct CRC over wrong records): every count is
// checked against the bytes that remain, and the records against each other and the recording.
TEST_F(SideFile, InconsistentRecordsAreRebuiltWithoutReadingPastThem) {
    load(false);
    const std::vector<uint8_t> good = readFileBytes(side);
    const size_t textEnd = static_cast<size_t>(std::find(good.begin(), good.end(), 0) - good.begin());
    const size_t countAt = textEnd + 1;
    const size_t first = countAt + 8;  // first record
    constexpr size_t STATE = STATE_BYTES;
    constexpr size_t FIXED = 8 + 8 + STATE + 8 + 8 + 8;
    const size_t positionAt = first + 8;
    const size_t carryAt = first + 16 + CARRY_COUNT_AT;
    const size_t triggersAt = first + 16 + STATE + 16;
    auto put64 = [](std::vector<uint8_t>& v, size_t at, uint64_t x) {
        for (int i = 0; i < 8; ++i) {
            v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
        }
    };
    auto get64 = [](const std::vector<uint8_t>& v, size_t at) {
        uint64_t x = 0;
        for (int i = 7; i >= 0; --i) {
            x = (x << 8) | v[at + static_cast<size_t>(i)];
        }
        return x;
    };
    std::vector<uint8_t> base(good.begin(), good.end() - 1);
    const uint64_t count = get64(base, countAt);
    ASSERT_GE(count, 3u);
    std::vector<size_t> starts;
    for (size_t at = first, i = 0; i <= count; ++i) {
        starts.push_back(at);
        if (i < count) {
            at += FIXED + 12 * static_cast<size_t>(get64(base, at + 16 + STATE + 16));
        }
    }
    ASSERT_EQ(starts.back(), base.size());
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> make;
    };
    const Case cases[] = {
        {"huge bookmark count", [&] { auto v = base; put64(v, countAt, uint64_t(1) << 60); return v; }},
        {"count one too many", [&] { auto v = base; put64(v, countAt, count + 1); return v; }},
        {"count one too few", [&] { auto v = base; put64(v, countAt, count - 1); return v; }},
        {"zero bookmarks", [&] { auto v = base; put64(v, countAt, 0); v.resize(countAt + 8); return v; }},
        {"huge trigger count", [&] { auto v = base; put64(v, triggersAt, uint64_t(1) << 58); return v; }},
        {"truncated", [&] { auto v = base; v.resize(v.size() - 5); return v; }},
        {"no separator", [&] { auto v = base; v.resize(textEnd); return v; }},
        {"first not at the data", [&] { auto v = base; put64(v, positionAt, 2); return v; }},
        {"offset past the file", [&] { auto v = base; put64(v, starts[1] + 8, uint64_t(1) << 40); return v; }},
        {"impossible carry", [&] { auto v = base; v[carryAt] = 9; return v; }},
        {"records swapped",
         [&] {
             // The second and third records change places: keys and offsets run backwards.
             std::vector<uint8_t> v(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(starts[1]));
             v.insert(v.end(), base.begin() + static_cast<std::ptrdiff_t>(starts[2]),
                      base.begin() + static_cast<std::ptrdiff_t>(starts[3]));
             v.insert(v.end(), base.begin() + static_cast<std::ptrdiff_t>(starts[1]),
                      base.begin() + static_cast<std::ptrdiff_t>(starts[2]));
             v.insert(v.end(), base.begin() + static_cast<std::ptrdiff_t>(starts[3]), base.end());
             return v;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSide(c.make());
        auto reader = load(true);
        ASSERT_TRUE(reader);
        EXPECT_EQ(readFileBytes(side), good);
    }
}

TEST_F(SideFile, CountsPast32BitsTravelThroughTheFile) {
    auto built = load(false);
    ASSERT_TRUE(built);
    // Every count but the first moved up by 2^32: a recording of more than 2^32 events as its side
    // file would say it.
    const uint64_t shift = uint64_t(1) << 32;
    std::map<uint64_t, RawFileReader::Bookmark> shifted = built->getAllBookmarks();
    for (auto& [key, bm] : shifted) {
        if (bm.eventCount != 0) {
            bm.eventCount += shift;
        }
    }
    writeFileBytes(side, "", expectedSideFile(shifted, file.path, 1280, 720).v);
    LogCapture log;
    auto reader = loadReader(file.path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(log.count(LOG_WARN, "Bookmark file check failed, re-initialize bookmarks."), 0);
    uint64_t total = 0;
    reader->getMaxEvents(total);
    EXPECT_EQ(total, file.stream.events.size() + shift);
    EXPECT_EQ(reader->getAllBookmarks().rbegin()->second.eventCount, file.stream.events.size() + shift);
}

// A recording rewritten at its path, as a new recording under the same name truncates and rewrites the
// old one: whatever its size, the side file of the old one is not taken for it.
TEST_F(SideFile, AChangedRecordingIsRebuilt) {
    load(false);
    const std::vector<uint8_t> original = readFileBytes(file.path);
    const std::vector<uint8_t> originalSide = readFileBytes(side);
    const size_t headerSize = file.header.size();
    SyntheticOptions o;
    o.items = 120000;
    o.seed = 77;
    o.startTime = 20000;
    o.triggerEvery = 500;
    std::vector<uint8_t> other = makeSyntheticStream(o).bytes();
    other.resize(original.size() - headerSize, 0);  // 0x0000 words: row 0 chosen, nothing else
    constexpr size_t PIECE = 64 * 1024;

    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> rewrite;
    };
    const Case cases[] = {
        {"one word appended",
         [&] {
             auto v = original;
             v.push_back(0x01);
             v.push_back(0x70);
             return v;
         }},
        {"one word cut off", [&] { return std::vector<uint8_t>(original.begin(), original.end() - 2); }},
        {"another recording of the same size",
         [&] {
             std::vector<uint8_t> v(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(headerSize));
             v.insert(v.end(), other.begin(), other.end());
             return v;
         }},
        {"same size, the end of the data changed",
         [&] {
             auto v = original;
             std::copy(other.end() - PIECE, other.end(), v.end() - PIECE);
             return v;
         }},
        {"same size, the start of the data changed",
         [&] {
             auto v = original;
             std::copy(other.begin(), other.begin() + PIECE, v.begin() + static_cast<std::ptrdiff_t>(headerSize));
             return v;
         }},
        {"same data, another date in the header",
         [&] {
             auto v = original;
             const std::string date = "% date ";
             const auto line = std::search(v.begin(), v.end(), date.begin(), date.end());
             const auto last = std::find(line, v.end(), '\n') - 1;  // the last digit of its microseconds
             *last = *last == '1' ? '2' : '1';
             return v;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> changed = c.rewrite();
        writeFileBytes(file.path, "", changed);
        writeFileBytes(side, "", originalSide);
        // What a first load of the changed recording finds.
        TempDir fresh;
        writeFileBytes(fresh.file("rec.raw"), "", changed);
        auto expected = loadReader(fresh.file("rec.raw"));
        ASSERT_TRUE(expected);

        LogCapture log;
        auto reader = loadReader(file.path);
        ASSERT_TRUE(reader);
        EXPECT_EQ(log.count(LOG_WARN, "The file has changed"), 1);
        EXPECT_EQ(log.count(LOG_WARN, "Bookmark file check failed, re-initialize bookmarks."), 1);
        EXPECT_EQ(readFileBytes(side), readFileBytes(fresh.file("rec.qnmark.tmp")));
        EXPECT_EQ(readFileBytes(side), expectedSideFile(reader->getAllBookmarks(), file.path, 1280, 720).v);
        uint64_t total = 0;
        uint64_t expectedTotal = 0;
        reader->getMaxEvents(total);
        expected->getMaxEvents(expectedTotal);
        EXPECT_EQ(total, expectedTotal);
        EXPECT_TRUE(readAllByCount(*reader, 7001) == readAllByCount(*expected, 7001));
        EXPECT_EQ(reader->getTriggerList(), expected->getTriggerList());
    }
}

// The size limit refuses side files that no recording of that size could have, and never the side file
// of a real one: here the largest there is for its size, a recording of nothing but trigger edges.
TEST(SideFileSize, ARecordingOfTriggerEdgesAloneKeepsItsSideFile) {
    TempDir dir;
    Evt3TestEncoder encoder;
    for (int i = 0; i < 5; ++i) {
        encoder.addWord(evt3word::timeHigh(static_cast<unsigned>(i + 1))).addWord(evt3word::timeLow(0));
        for (int k = 0; k < 60000; ++k) {
            encoder.addWord(evt3word::extTrigger(static_cast<unsigned>(k % 4), static_cast<unsigned>(k & 1)));
        }
    }
    const std::string path = dir.file("t.raw");
    writeFileBytes(path, headerFor(4096), encoder.bytes());
    auto first = loadReader(path);
    ASSERT_TRUE(first);
    const std::vector<EventTriggerIn> edges = first->getTriggerList();
    EXPECT_EQ(edges.size(), 300000u);
    const uint64_t sideSize = fs::file_size(sideFileOf(path));
    EXPECT_LE(sideSize, RawFileReader::maxBookmarkFileSize(fs::file_size(path)));
    EXPECT_GT(sideSize, 12u * 300000u);

    LogCapture log;
    auto again = loadReader(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(log.count(LOG_WARN, "Bookmark file check failed, re-initialize bookmarks."), 0);
    EXPECT_EQ(again->getTriggerList(), edges);
    again->clearTriggerList();
    EXPECT_TRUE(again->getTriggerList().empty());
    EXPECT_FALSE(again->getAllBookmarks().begin()->second.triggers.empty());
}

TEST(SideFilePath, IsBesideTheRecordingAndNeverTheRecording) {
    TempDir dir;
    Evt3TestEncoder encoder;
    encoder.addEvent(Event2D(1, 2, 1, 100)).addEvent(Event2D(2, 2, 1, 5000));
    struct Case {
        const char* name;
        const char* side;
    };
    for (const Case& c : {Case{"x.raw", "x.qnmark.tmp"}, Case{"x.raw.raw", "x.raw.qnmark.tmp"},
                          Case{"rec.dat", "rec.dat.qnmark.tmp"}, Case{"noext", "noext.qnmark.tmp"}}) {
        SCOPED_TRACE(c.name);
        writeFileBytes(dir.file(c.name), headerFor(100), encoder.bytes());
        RawFileReader reader(dir.file(c.name));
        ASSERT_TRUE(reader.loadFile());
        EXPECT_TRUE(fs::exists(dir.file(c.side)));
    }
    // A side path that is the recording itself (a link to it) is left alone.
    fs::create_directory(dir.file("d"));
    const std::string raw = dir.file("d/a.raw");
    writeFileBytes(raw, headerFor(100), encoder.bytes());
    const std::vector<uint8_t> before = readFileBytes(raw);
    fs::create_symlink(raw, dir.file("d/a.qnmark.tmp"));
    LogCapture log;
    RawFileReader reader(raw);
    ASSERT_TRUE(reader.loadFile());
    EXPECT_EQ(readFileBytes(raw), before);
    EXPECT_EQ(readAllByCount(reader, 10).size(), 2u);
    EXPECT_GE(log.countAt(LOG_WARN), 1);
}

TEST(SideFilePath, AnUnwritableSideFileKeepsTheIndexInMemory) {
    TempDir dir;
    SyntheticOptions o;
    o.items = 20000;
    const SyntheticFile file = writeSynthetic(dir, "w.raw", o, o.startTime);
    fs::create_directory(dir.file("w.qnmark.tmp.part"));  // the side file's temporary name is taken
    LogCapture log;
    auto reader = loadReader(file.path);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(log.has(LOG_ERROR, "Failed to open file for writing: " + dir.file("w.qnmark.tmp.part") +
                                       " already exists (left by a process that stopped, or not ours); bookmarks "
                                       "are kept in memory until it is removed."));
    EXPECT_EQ(log.countAt(LOG_ERROR), 1);
    EXPECT_FALSE(fs::exists(dir.file("w.qnmark.tmp")));
    EXPECT_TRUE(readAllByCount(*reader, 999) == file.stream.events);
}

// In a folder that others may write to, the names the reader makes for itself may be taken before it
// comes: by a link to a file of the folder's owner, by a link to nowhere, or by a FIFO. The reader
// writes through none of them, waits on none, and what they lead to stays as it was.
TEST(SideFilePlantedNames, NothingIsWrittenThroughThemAndTheirTargetsStayAsTheyWere) {
    enum class Plant { LinkToFile, LinkToNowhere, Fifo };
    struct Case {
        const char* name;
        const char* at;  // after "rec"
        Plant plant;
    };
    const Case cases[] = {
        {"the temporary name links to a file", ".qnmark.tmp.part", Plant::LinkToFile},
        {"the temporary name links to nowhere", ".qnmark.tmp.part", Plant::LinkToNowhere},
        {"the side file links to a file", ".qnmark.tmp", Plant::LinkToFile},
        {"the side file links to nowhere", ".qnmark.tmp", Plant::LinkToNowhere},
        {"the side file is a FIFO", ".qnmark.tmp", Plant::Fifo},
    };
    SyntheticOptions o;
    o.items = 30000;
    o.triggerEvery = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const SyntheticFile file = writeSynthetic(dir, "rec.raw", o, o.startTime);
        const std::string victim = dir.file("victim");
        const std::vector<uint8_t> precious = {'m', 'i', 'n', 'e'};
        writeFileBytes(victim, "", precious);
        const std::string nowhere = dir.file("nowhere");
        const std::string planted = dir.file(std::string("rec") + c.at);
        if (c.plant == Plant::Fifo) {
            ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
        } else {
            fs::create_symlink(c.plant == Plant::LinkToFile ? victim : nowhere, planted);
        }
        const bool atTemporary = std::string(c.at) == ".qnmark.tmp.part";

        for (int load = 0; load < 2; ++load) {
            SCOPED_TRACE("load " + std::to_string(load + 1));
            LogCapture log;
            auto reader = loadReader(file.path);
            ASSERT_TRUE(reader);
            EXPECT_TRUE(readAllByCount(*reader, 5000) == file.stream.events);
            EXPECT_EQ(reader->getTriggerList(), file.stream.triggers);
            EXPECT_EQ(readFileBytes(victim), precious);
            EXPECT_FALSE(fs::exists(nowhere));
            if (atTemporary) {
                // Refused: the index stays in memory, the planted name as it is.
                EXPECT_TRUE(log.has(LOG_ERROR, "Failed to open file for writing: " + planted +
                                                   " already exists (left by a process that stopped, or not ours); "
                                                   "bookmarks are kept in memory until it is removed."));
                EXPECT_FALSE(fs::exists(dir.file("rec.qnmark.tmp")));
                EXPECT_TRUE(fs::is_symlink(planted));
            } else {
                // The side file takes the name's place; the second load takes it up.
                EXPECT_EQ(log.countAt(LOG_ERROR), load == 0 && c.plant == Plant::Fifo ? 1 : 0);
                EXPECT_EQ(log.count(LOG_WARN, "Bookmark file check failed, re-initialize bookmarks."),
                          load == 0 && c.plant != Plant::LinkToNowhere ? 1 : 0);
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted)));
            }
        }
    }
}

TEST(SideFilePath, IsMadeWithTheUsersUmask) {
    SyntheticOptions o;
    o.items = 2000;
    const mode_t saved = umask(022);
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        const SyntheticFile file = writeSynthetic(dir, "m.raw", o, o.startTime);
        umask(mask);
        auto reader = loadReader(file.path);
        umask(saved);
        ASSERT_TRUE(reader);
        struct stat status {};
        ASSERT_EQ(stat(dir.file("m.qnmark.tmp").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
    }
    umask(saved);
}

} // namespace
