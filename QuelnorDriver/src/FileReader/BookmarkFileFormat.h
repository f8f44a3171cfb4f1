#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QuelnorDriver/FileReader/RawFileReader.h"

namespace quelnor {

// Byte layout of the bookmark side file (all integers little-endian, no padding):
//   "version:<v>\n" "max_byte:<raw file size>\n" "sensor_width:<w>\n" "sensor_height:<h>\n"
//   "content:<16 hex digits>\n" 0x00
//   u64 count N, N records in ascending key order, then one CRC-8 byte over everything before it.
// Record: u64 key, u64 byte position, decoder state, u64 timestamp, u64 event count,
//   u64 trigger count M, M triggers of {i16 id, i16 polarity, u64 timestamp}.
// Decoder state: every field of EVT3Decoder::StreamState in its order (StreamState::forEachField):
//   integers in their own width, bools as one byte 0 or 1, arrays element by element, vectors as a
//   u64 count and their elements. So the state a seek resumes from is the whole state of a straight
//   read; a field added to the state changes the layout, and with it RawFileReader::BOOKMARK_VERSION.
// The content line is a hash of the recording's first and last chunks and its size (contentHash), so
// a side file is never taken for another recording of the same size.
//
// Side files of long trigger recordings run to gigabytes: they are written and read in pieces.
class BookmarkFileFormat {
public:
    using BookmarkMap = std::map<uint64_t, RawFileReader::Bookmark>;

    // A decoder state without held words, as every state of a file's index is (a file's decode is
    // never told of a gap).
    static constexpr size_t STATE_BYTES = 125;
    static constexpr size_t RECORD_FIXED_BYTES = 8 + 8 + STATE_BYTES + 8 + 8 + 8;
    static constexpr size_t TRIGGER_BYTES = 12;
    // The text part is a few short lines; a side file whose text runs longer is not one.
    static constexpr size_t MAX_TEXT_BYTES = 4096;
    // Pieces in which the file is written and read.
    static constexpr size_t PIECE_BYTES = 1 << 20;

    // What the text part says of the recording.
    struct Description {
        std::string version;
        uint64_t rawFileSize = 0;
        uint16_t width = 0;
        uint16_t height = 0;
        std::string content;
    };

    struct TextPart {
        std::map<std::string, std::string> text;
        std::map<std::string, uint64_t> numbers; // only values that begin with a digit
    };

    // Takes each piece of the file in turn; false stops the writing.
    using Sink = std::function<bool(const uint8_t* data, size_t size)>;
    // Gives up to `size` bytes of the file; fewer only at its end or on a failure.
    using Source = std::function<size_t(uint8_t* data, size_t size)>;

    // Reads a side file in pieces and never past its end: every read first checks what remains.
    // The last byte of the file is its CRC; reads end before it, and crcMatches() checks it.
    class Input {
    public:
        Input(Source source, uint64_t fileSize);

        // Bytes before the CRC byte not read yet.
        uint64_t remaining() const { return bodyLeft + (end - pos); }
        bool bytes(uint8_t* out, size_t size);
        bool u8(uint8_t& value);
        bool u16(uint16_t& value);
        bool u64(uint64_t& value);
        // The bytes up to the first 0x00 byte, which is read too; false, with what was read in `out`,
        // when none comes within `limit` bytes or before the CRC byte.
        bool text(std::string& out, size_t limit);
        // Reads whatever is left; true when the last byte is the CRC of all the bytes before it.
        bool crcMatches();

    private:
        bool fill();

        Source source;
        std::vector<uint8_t> buffer;
        size_t pos = 0;
        size_t end = 0;
        uint64_t bodyLeft = 0; // bytes before the CRC byte not yet in the buffer
        bool hasCrc = false;
        uint8_t crc = 0;
    };

    // The hash for the content line: of `size`, the file's first bytes and its last bytes (a piece
    // of each, as many as the file has).
    static std::string contentHash(uint64_t size, const std::vector<uint8_t>& first, const std::vector<uint8_t>& last);

    // Writes the whole file, CRC byte included, in pieces of about PIECE_BYTES; false when the sink
    // refused one.
    static bool write(const BookmarkMap& bookmarks, const Description& description, const Sink& sink);
    // Key/value lines of a text part; a line without ':' ends them.
    static TextPart parseText(const std::string& text);
    // The records after the text part. False, with the reason in `error`, on anything that does not
    // fit: counts beyond the bytes that remain or more bookmarks than `maxBookmarks`, bytes left over,
    // a state that cannot be, keys, offsets or counts out of order, or offsets outside
    // [dataStart, rawFileSize].
    static bool decode(Input& in, uint64_t dataStart, uint64_t rawFileSize, uint64_t maxBookmarks, BookmarkMap& bookmarks,
                       std::string& error);
    // One decoder state as a record holds it, and back. decodeState refuses a state cut short, a
    // bool other than 0 or 1, and a state a decoder would not take as it is (StreamState::sanitised).
    static void encodeState(std::vector<uint8_t>& out, const EVT3Decoder::StreamState& state);
    static bool decodeState(Input& in, EVT3Decoder::StreamState& state, std::string& error);
    // CRC-8, polynomial 0x07, initial value 0, no reflection, no final XOR; `crc` carries it on from
    // the bytes before.
    static uint8_t crc8(const uint8_t* data, size_t size, uint8_t crc = 0);
};

} // namespace quelnor
