/*
 * Writes and reads the bookmark side file of a raw event file. Its layout is a text header of
 * "key:value" lines closed by a zero byte, a u64 bookmark count, the records, then one CRC-8 byte
 * over everything before it. Each record holds a key, a byte position, the decoder stream state, a
 * timestamp, an event count and a trigger list; all integers are little-endian. write builds the
 * bytes in pieces of about PIECE_BYTES, passing each to the sink while folding the CRC. Input
 * pulls the body from a source piece by piece, folding the CRC as bytes arrive; decode expects the
 * header already consumed and checks every record before replacing the caller's map. contentHash
 * fingerprints a raw file from its size and two byte samples.
 */
#include "FileReader/BookmarkFileFormat.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace quelnor {

namespace {

// Ends the text header in the file; Input::text stops on it without storing it.
constexpr uint8_t TEXT_END = 0x00;
// Upper bound on trigger slots reserved for one bookmark before its triggers have actually been
// read.
constexpr uint64_t TRIGGER_RESERVE = 65536;

void putU8(std::vector<uint8_t>& out, uint8_t value) { out.push_back(value); }

// Low byte first: 0x1234 becomes 0x34, 0x12.
void putU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Least significant byte first, eight bytes whatever the value.
void putU64(std::vector<uint8_t>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void putText(std::vector<uint8_t>& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

using ByteReader = BookmarkFileFormat::Input;

// CRC-8 (polynomial 0x07) tables: row 0 gives the register after one byte of each value, row k after
// that byte and k zero bytes more, so that eight bytes take eight independent lookups.
constexpr unsigned CRC_SLICE = 8;
constexpr std::array<std::array<uint8_t, 256>, CRC_SLICE> CRC_TABLES = [] {
    std::array<std::array<uint8_t, 256>, CRC_SLICE> tables{};
    for (unsigned value = 0; value < 256; ++value) {
        auto crc = static_cast<uint8_t>(value);
        for (int bit = 0; bit < 8; ++bit) {
            // Shifts MSB-first and applies 0x07 whenever the top bit drops out; there is no
            // reflection, and the starting value comes from the caller of crc8.
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }
        tables[0][value] = crc;
    }
    for (unsigned k = 1; k < CRC_SLICE; ++k) {
        for (unsigned value = 0; value < 256; ++value) {
            // Feeding a zero byte into a register r gives tables[0][r], so each row is the
            // previous row advanced by one more zero byte.
            tables[k][value] = tables[0][tables[k - 1][value]];
        }
    }
    return tables;
}();

// FNV-1a, 64 bits.
constexpr uint64_t FNV_OFFSET = 0xCBF29CE484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001B3ULL;

// Takes the running hash as input so that several buffers can be chained into one hash.
uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * FNV_PRIME;
    }
    return hash;
}

template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct CannotSave : std::false_type {};

// One field of the decoder's stream state: integers little-endian in their own width, bool as one
// byte 0 or 1, arrays element by element, vectors as a u64 count and their elements.
template <class T>
void putField(std::vector<uint8_t>& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        putU8(out, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
        for (size_t i = 0; i < sizeof(T); ++i) {
            out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
        }
    } else if constexpr (IsArray<T>::value) {
        for (const auto& element : value) {
            putField(out, element);
        }
    } else if constexpr (IsVector<T>::value) {
        putU64(out, value.size());
        for (const auto& element : value) {
            putField(out, element);
        }
    } else if constexpr (std::is_same_v<T, EVT3Decoder::EVT3DecoderStatus>) {
        // Only lastPayload of the decoder status goes into the file.
        putField(out, value.lastPayload);
    } else {
        static_assert(CannotSave<T>::value, "a stream state field the side file cannot save");
    }
}

template <class T>
bool getField(ByteReader& in, T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        uint8_t byte = 0;
        // Any byte other than 0 or 1 is refused, so a bool is read back only in the form putField
        // writes it.
        if (!in.u8(byte) || byte > 1) {
            return false;
        }
        value = byte != 0;
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        uint8_t raw[sizeof(T)];
        if (!in.bytes(raw, sizeof(T))) {
            return false;
        }
        uint64_t bits = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            bits |= uint64_t(raw[i]) << (8 * i);
        }
        // Mirrors putField: exactly sizeof(T) bytes, lowest first, narrowed back to T.
        value = static_cast<T>(bits);
        return true;
    } else if constexpr (IsArray<T>::value) {
        for (auto& element : value) {
            if (!getField(in, element)) {
                return false;
            }
        }
        return true;
    } else if constexpr (IsVector<T>::value) {
        uint64_t count = 0;
        // Never more elements than the bytes left could hold.
        if (!in.u64(count) || count > in.remaining() / sizeof(typename T::value_type)) {
            return false;
        }
        value.resize(static_cast<size_t>(count));
        for (auto& element : value) {
            if (!getField(in, element)) {
                return false;
            }
        }
        return true;
    } else if constexpr (std::is_same_v<T, EVT3Decoder::EVT3DecoderStatus>) {
        return getField(in, value.lastPayload);
    } else {
        static_assert(CannotSave<T>::value, "a stream state field the side file cannot read");
        return false;
    }
}

} // namespace

// The field order comes from forEachField, and decodeState visits the fields in that same order,
// so both sides agree on the layout.
void BookmarkFileFormat::encodeState(std::vector<uint8_t>& out, const EVT3Decoder::StreamState& state) {
    EVT3Decoder::StreamState::forEachField(state, [&](const char*, const auto& field) { putField(out, field); });
}

bool BookmarkFileFormat::decodeState(Input& in, EVT3Decoder::StreamState& state, std::string& error) {
    bool whole = true;
    EVT3Decoder::StreamState::forEachField(state, [&](const char*, auto& field) {
        // Once one field fails, the && stops any further reads, so the input is not consumed past
        // the first bad field.
        whole = whole && getField(in, field);
    });
    if (!whole) {
        error = "truncated or impossible decoder state";
        return false;
    }
    // What a decoder would not take as it is (a carried group that cannot be, unknown
    // resynchronisation needs, a confirmed jump series, held words out of bounds) was never saved.
    if (!(state.sanitised() == state)) {
        error = "impossible decoder state";
        return false;
    }
    return true;
}

// The file's last byte is the CRC, so the body is one byte shorter; a zero-size file has no body
// and no CRC, so crcMatches then fails.
BookmarkFileFormat::Input::Input(Source source, uint64_t fileSize)
    : source(std::move(source)), bodyLeft(fileSize == 0 ? 0 : fileSize - 1), hasCrc(fileSize != 0) {}

bool BookmarkFileFormat::Input::fill() {
    if (bodyLeft == 0) {
        return false;
    }
    // Every caller here fills only once the buffer is used up, so each piece starts again at
    // offset 0.
    if (pos == end) {
        pos = end = 0;
    }
    buffer.resize(PIECE_BYTES);
    // Bounded by bodyLeft, so the CRC byte never enters the buffer or the running CRC.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(bodyLeft, buffer.size() - end));
    const size_t got = want == 0 ? 0 : source(buffer.data() + end, want);
    if (got == 0) {
        bodyLeft = 0;  // the file ended early: it holds less than it said
        hasCrc = false;
        return false;
    }
    // The CRC is taken as bytes arrive, so it covers every body byte, including those crcMatches
    // skips.
    crc = crc8(buffer.data() + end, got, crc);
    end += got;
    bodyLeft -= got;
    return true;
}

// Serves the request from the current piece when it can; otherwise it refuses up front when
// remaining() is too small, then copies across successive pieces.
bool BookmarkFileFormat::Input::bytes(uint8_t* out, size_t size) {
    if (end - pos >= size) {
        std::memcpy(out, buffer.data() + pos, size);
        pos += size;
        return true;
    }
    if (remaining() < size) {
        return false;
    }
    while (size > 0) {
        if (pos == end && !fill()) {
            return false;
        }
        const size_t n = std::min(size, end - pos);
        std::memcpy(out, buffer.data() + pos, n);
        pos += n;
        out += n;
        size -= n;
    }
    return true;
}

bool BookmarkFileFormat::Input::u8(uint8_t& value) { return bytes(&value, 1); }

bool BookmarkFileFormat::Input::u16(uint16_t& value) {
    uint8_t raw[2];
    if (!bytes(raw, 2)) {
        return false;
    }
    // Little-endian: bytes 0x34, 0x12 give 0x1234.
    value = static_cast<uint16_t>(raw[0] | (raw[1] << 8));
    return true;
}

bool BookmarkFileFormat::Input::u64(uint64_t& value) {
    uint8_t raw[8];
    if (!bytes(raw, 8)) {
        return false;
    }
    value = 0;
    // Assembled from the last byte down, so the first byte read is the least significant.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | raw[i];
    }
    return true;
}

// True only when the terminator comes before limit characters; with limit 3, "ab\0" succeeds and
// "abc\0" fails, because the loop stops once three characters are held.
bool BookmarkFileFormat::Input::text(std::string& out, size_t limit) {
    out.clear();
    uint8_t byte = 0;
    while (out.size() < limit && u8(byte)) {
        if (byte == TEXT_END) {
            return true;
        }
        out.push_back(static_cast<char>(byte));
    }
    return false;
}

bool BookmarkFileFormat::Input::crcMatches() {
    // Discards whatever is left of the body piece by piece; fill folds each piece into the CRC,
    // and the CRC byte itself is then read straight from the source.
    pos = end;
    while (fill()) {
        pos = end;
    }
    uint8_t stored = 0;
    return hasCrc && source(&stored, 1) == 1 && stored == crc;
}

// Hashes the size as eight little-endian bytes, then the first sample, then the last sample, and
// prints the result as 16 zero-padded lowercase hex digits.
std::string BookmarkFileFormat::contentHash(uint64_t size, const std::vector<uint8_t>& first,
                                            const std::vector<uint8_t>& last) {
    uint8_t sizeBytes[8];
    for (int i = 0; i < 8; ++i) {
        sizeBytes[i] = static_cast<uint8_t>(size >> (8 * i));
    }
    uint64_t hash = fnv1a(FNV_OFFSET, sizeBytes, sizeof(sizeBytes));
    hash = fnv1a(hash, first.data(), first.size());
    hash = fnv1a(hash, last.data(), last.size());
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool BookmarkFileFormat::write(const BookmarkMap& bookmarks, const Description& description, const Sink& sink) {
    std::vector<uint8_t> out;
    out.reserve(PIECE_BYTES + RECORD_FIXED_BYTES);
    uint8_t crc = 0;
    // The CRC folds in each piece before the sink gets it; an empty buffer is not sent and counts
    // as success.
    auto flush = [&] {
        crc = crc8(out.data(), out.size(), crc);
        const bool ok = out.empty() || sink(out.data(), out.size());
        out.clear();
        return ok;
    };
    // One "key:value" line per field, in the form parseText splits back into keys and values.
    putText(out, "version:" + description.version + "\n");
    putText(out, "max_byte:" + std::to_string(description.rawFileSize) + "\n");
    putText(out, "sensor_width:" + std::to_string(description.width) + "\n");
    putText(out, "sensor_height:" + std::to_string(description.height) + "\n");
    putText(out, "content:" + description.content + "\n");
    putU8(out, TEXT_END);
    putU64(out, bookmarks.size());
    for (const auto& [key, bookmark] : bookmarks) {
        putU64(out, key);
        putU64(out, bookmark.bytePosition);
        encodeState(out, bookmark.decoderStatus);
        putU64(out, bookmark.timestamp);
        putU64(out, bookmark.eventCount);
        putU64(out, bookmark.triggers.size());
        for (const EventTriggerIn& trigger : bookmark.triggers) {
            // Trigger id and polarity are stored as 16-bit values, then the 8-byte time: the
            // layout decode reads back from raw[0..11].
            putU16(out, static_cast<uint16_t>(trigger.id));
            putU16(out, static_cast<uint16_t>(trigger.polarity));
            putU64(out, trigger.timestamp);
            // Flushing inside the trigger loop keeps the buffer near PIECE_BYTES even for a
            // bookmark with many triggers.
            if (out.size() >= PIECE_BYTES && !flush()) {
                return false;
            }
        }
        if (out.size() >= PIECE_BYTES && !flush()) {
            return false;
        }
    }
    if (!flush()) {
        return false;
    }
    // The CRC byte goes out last and by itself; it covers the header, the count and every record.
    return sink(&crc, 1);
}

// Splits the text at newlines and stops at the first line without a colon. For "a:12x\nb:y", text
// gets a="12x" and b="y", and numbers gets a=12.
BookmarkFileFormat::TextPart BookmarkFileFormat::parseText(const std::string& content) {
    TextPart part;
    const size_t end = content.size();
    size_t pos = 0;
    // The <= lets a last line without a newline be parsed; after it pos becomes end + 1 and the
    // loop ends.
    while (pos <= end) {
        size_t eol = content.find('\n', pos);
        if (eol == std::string::npos) {
            eol = end;
        }
        const std::string line = content.substr(pos, eol - pos);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            break;
        }
        const std::string key = line.substr(0, colon);
        const std::string value = line.substr(colon + 1);
        part.text[key] = value;
        // The number comes from the leading digits only; a repeated key whose new value has no
        // leading digit drops the number left by the earlier line.
        if (!value.empty() && value[0] >= '0' && value[0] <= '9') {
            uint64_t number = 0;
            for (char c : value) {
                if (c < '0' || c > '9') {
                    break;
                }
                number = number * 10 + static_cast<uint64_t>(c - '0');
            }
            part.numbers[key] = number;
        } else {
            part.numbers.erase(key);
        }
        pos = eol + 1;
    }
    return part;
}

// Bookmarks are collected in a local map, so the caller's map changes only when every check
// passes.
bool BookmarkFileFormat::decode(Input& in, uint64_t dataStart, uint64_t rawFileSize, uint64_t maxBookmarks,
                                BookmarkMap& bookmarks, std::string& error) {
    uint64_t count = 0;
    if (!in.u64(count)) {
        error = "no bookmark count";
        return false;
    }
    // A zero count, a count that would need more than the remaining bytes at RECORD_FIXED_BYTES
    // per record, or a count above maxBookmarks is refused before any record is read.
    if (count == 0 || count > in.remaining() / RECORD_FIXED_BYTES || count > maxBookmarks) {
        error = "bookmark count does not fit the file";
        return false;
    }
    BookmarkMap loaded;
    const RawFileReader::Bookmark* previous = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t key = 0;
        RawFileReader::Bookmark bookmark;
        if (!in.u64(key) || !in.u64(bookmark.bytePosition)) {
            error = "truncated record";
            return false;
        }
        if (!decodeState(in, bookmark.decoderStatus, error)) {
            return false;
        }
        uint64_t triggers = 0;
        if (!in.u64(bookmark.timestamp) || !in.u64(bookmark.eventCount) || !in.u64(triggers)) {
            error = "truncated record";
            return false;
        }
        if (triggers > in.remaining() / TRIGGER_BYTES) {
            error = "trigger count does not fit the file";
            return false;
        }
        // The triggers are read before memory is taken for them, beyond a first piece: a count
        // that the file's bytes could hold is not yet a count that they do hold.
        bookmark.triggers.reserve(static_cast<size_t>(std::min<uint64_t>(triggers, TRIGGER_RESERVE)));
        for (uint64_t t = 0; t < triggers; ++t) {
            uint8_t raw[TRIGGER_BYTES];
            in.bytes(raw, TRIGGER_BYTES);
            // Decoded as write encodes them: little-endian u16 id and polarity turned into int16,
            // then the time from bytes 4 to 11, low byte first.
            const auto id = static_cast<uint16_t>(raw[0] | (raw[1] << 8));
            const auto polarity = static_cast<uint16_t>(raw[2] | (raw[3] << 8));
            uint64_t timestamp = 0;
            for (int i = 11; i >= 4; --i) {
                timestamp = (timestamp << 8) | raw[i];
            }
            bookmark.triggers.emplace_back(static_cast<int16_t>(id), static_cast<int16_t>(polarity), timestamp);
        }
        if (bookmark.timestamp != key) {
            error = "bookmark time differs from its key";
            return false;
        }
        // With dataStart 100 and rawFileSize 1001, position 102 passes, 103 fails because its
        // offset is odd, and 1001 passes because it is the end of the file.
        if (bookmark.bytePosition < dataStart || bookmark.bytePosition > rawFileSize ||
            ((bookmark.bytePosition - dataStart) % 2 != 0 && bookmark.bytePosition != rawFileSize)) {
            error = "byte position outside the data";
            return false;
        }
        // The first bookmark must sit at dataStart with zero events. Each later one needs a
        // strictly larger key and a position and event count that do not go down, so no key can
        // repeat.
        if (previous == nullptr) {
            if (bookmark.bytePosition != dataStart || bookmark.eventCount != 0) {
                error = "first bookmark is not the start of the data";
                return false;
            }
        } else if (key <= previous->timestamp || bookmark.bytePosition < previous->bytePosition ||
                   bookmark.eventCount < previous->eventCount) {
            error = "bookmarks out of order";
            return false;
        }
        auto placed = loaded.emplace(key, std::move(bookmark));
        // Points at the copy stored in the map, since the local bookmark has been moved from.
        previous = &placed.first->second;
    }
    // remaining() covers the body only, so this check needs the records to end exactly where the
    // CRC byte begins.
    if (in.remaining() != 0) {
        error = "bytes after the last record";
        return false;
    }
    // previous is set here because count is at least 1; the last bookmark must mark the end of the
    // raw file.
    if (previous->bytePosition != rawFileSize) {
        error = "last bookmark is not the end of the file";
        return false;
    }
    bookmarks = std::move(loaded);
    return true;
}

// Gives the same result as one t[0][crc ^ byte] step per byte. In each block of eight, the first
// byte is followed by seven more, so it goes through t[7], and each later byte through one row
// fewer.
uint8_t BookmarkFileFormat::crc8(const uint8_t* data, size_t size, uint8_t crc) {
    const auto& t = CRC_TABLES;
    size_t i = 0;
    for (; i + CRC_SLICE <= size; i += CRC_SLICE) {
        crc = static_cast<uint8_t>(t[7][crc ^ data[i]] ^ t[6][data[i + 1]] ^ t[5][data[i + 2]] ^ t[4][data[i + 3]] ^
                                   t[3][data[i + 4]] ^ t[2][data[i + 5]] ^ t[1][data[i + 6]] ^ t[0][data[i + 7]]);
    }
    // Bytes left over after the last full block of eight go through t[0] one at a time.
    for (; i < size; ++i) {
        crc = t[0][crc ^ data[i]];
    }
    return crc;
}

} // namespace quelnor
