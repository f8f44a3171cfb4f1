#pragma once

// The word loop's windows: 64 words at a time, their kinds found at once as bit masks (SSE2, or
// plain code elsewhere), and on processors with AVX-512 the events of a window's run built without
// a step per event (wideWindow, in Evt3Windows.cpp, picked at run time). Also the vector-group
// expansion and the small bit helpers the word loop uses. Internal to the EVT3 decoder.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The wide windows are built for x86-64 with AVX-512 enabled per function.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUELNOR_WIDE_WINDOWS 1
#define QUELNOR_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,popcnt,lzcnt,bmi,bmi2")))
#else
#define QUELNOR_WIDE_WINDOWS 0
#endif

#include "QuelnorBase/Event2D.h"
#include "QuelnorBase/EventTriggerIn.h"
#include "QuelnorHal/EventStream/Evt3Raw.h"

namespace quelnor::evt3 {

using Evt3Raw::RawEvent;

constexpr uint16_t OTHERS_GROUP_SUBTYPE_A = 20;
constexpr uint16_t OTHERS_GROUP_SUBTYPE_B = 22;
constexpr int VECTOR_GROUP_WORDS = 3;
constexpr int OTHERS_GROUP_WORDS = 4;
// The first words of the two OTHERS groups.
constexpr uint16_t GROUP_START_A = (Evt3Raw::OTHERS << 12) | OTHERS_GROUP_SUBTYPE_A;
constexpr uint16_t GROUP_START_B = (Evt3Raw::OTHERS << 12) | OTHERS_GROUP_SUBTYPE_B;
constexpr int VECTOR_EVENTS = 32;
// The fast path looks at this many words at once, one bit of a 64-bit mask per word.
constexpr ptrdiff_t WINDOW_WORDS = 64;

// The word loop writes column, row and polarity of an event as one 64-bit value.
static_assert(sizeof(Event2D) == 16 && offsetof(Event2D, x) == 0 && offsetof(Event2D, y) == 2 &&
                  offsetof(Event2D, polarity) == 4 && offsetof(Event2D, timestamp) == 8,
              "Event2D layout the word loop writes");

// OTHERS words change nothing but the position: a lone one is one word, one of the two group
// subtypes starts a group of four whose other words are not read. The fast path takes both when the
// group lies wholly in the window. Group starts closer together than a group's length (a start
// inside another group) leave those groups to the switch, which reads them in order.
struct OthersInWindow {
    uint64_t taken = 0;  // lone OTHERS words and whole groups
    uint64_t inner = 0;  // the three words after each group start taken: not read as words of their own
};

// `others`: the OTHERS words of the window at `p` (few in a camera's stream).
inline OthersInWindow othersInWindow(const RawEvent* p, uint64_t others) {
    uint64_t groupStarts = 0;
    for (uint64_t rest = others; rest != 0; rest &= rest - 1) {
        const unsigned i = static_cast<unsigned>(std::countr_zero(rest));
        const uint16_t word = p[i].value();
        groupStarts |= uint64_t(word == GROUP_START_A || word == GROUP_START_B) << i;
    }
    // Starts at 0 to WINDOW_WORDS - OTHERS_GROUP_WORDS: the group's last word is in the window.
    constexpr uint64_t FITTING = (uint64_t(1) << (WINDOW_WORDS - OTHERS_GROUP_WORDS + 1)) - 1;
    uint64_t starts = groupStarts & FITTING;
    uint64_t inner = (starts << 1) | (starts << 2) | (starts << 3);
    if ((starts & inner) != 0) [[unlikely]] {
        starts = 0;
        inner = 0;
    }
    return {(others & ~groupStarts) | starts | inner, inner};
}

// Which words of a window are of the kinds the fast path takes; bit i stands for word i.
struct WindowKinds {
    uint64_t rows = 0;     // ADDR_Y
    uint64_t columns = 0;  // ADDR_X
    uint64_t lows = 0;     // TIME_LOW words while `lowsTaken`
    uint64_t taken = 0;    // all of the above, the words equal to `repeatWord` and OTHERS (othersInWindow)
};

// `taken` with the OTHERS words othersInWindow leaves to the switch taken out and the words inside
// taken groups in; returns the latter, which the caller takes out of every other kind.
inline uint64_t takeOthers(const RawEvent* p, uint64_t others, uint64_t& taken) {
    const OthersInWindow skipped = othersInWindow(p, others);
    taken = (taken & ~others & ~skipped.inner) | skipped.taken;
    return skipped.inner;
}

// `lowsTaken`: TIME_LOW words are of a kind the fast path takes (not while a custom trigger may be
// due, see the word loop).
inline WindowKinds classifyWindow(const RawEvent* p, bool lowsTaken, uint16_t repeatWord) {
    WindowKinds k;
    uint64_t others = 0;
#if defined(__SSE2__)
    // The type of each of sixteen words as a byte, so that a kind is one compare of sixteen lanes.
    const __m128i rowType = _mm_set1_epi8(static_cast<char>(Evt3Raw::ADDR_Y));
    const __m128i columnType = _mm_set1_epi8(static_cast<char>(Evt3Raw::ADDR_X));
    // 0xFF: no word's type.
    const __m128i lowType = _mm_set1_epi8(static_cast<char>(lowsTaken ? unsigned(Evt3Raw::TIME_LOW) : 0xFFu));
    const __m128i othersType = _mm_set1_epi8(static_cast<char>(Evt3Raw::OTHERS));
    const __m128i repeat = _mm_set1_epi16(static_cast<int16_t>(repeatWord));
    auto bits = [](__m128i lanes) { return uint64_t(static_cast<uint16_t>(_mm_movemask_epi8(lanes))); };
    // OTHERS words are rare: their mask is made only for a window that has one.
    __m128i othersSeen = _mm_setzero_si128();
#pragma GCC unroll 4
    for (unsigned j = 0; j < WINDOW_WORDS; j += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 8));
        const __m128i types = _mm_packus_epi16(_mm_srli_epi16(a, 12), _mm_srli_epi16(b, 12));
        const __m128i rows = _mm_cmpeq_epi8(types, rowType);
        const __m128i columns = _mm_cmpeq_epi8(types, columnType);
        const __m128i lows = _mm_cmpeq_epi8(types, lowType);
        const __m128i othersHere = _mm_cmpeq_epi8(types, othersType);
        const __m128i repeats = _mm_packs_epi16(_mm_cmpeq_epi16(a, repeat), _mm_cmpeq_epi16(b, repeat));
        const __m128i taken = _mm_or_si128(_mm_or_si128(_mm_or_si128(rows, columns), _mm_or_si128(lows, repeats)),
                                           othersHere);
        k.rows |= bits(rows) << j;
        k.columns |= bits(columns) << j;
        k.lows |= bits(lows) << j;
        k.taken |= bits(taken) << j;
        othersSeen = _mm_or_si128(othersSeen, othersHere);
    }
    if (_mm_movemask_epi8(othersSeen) != 0) {
#pragma GCC unroll 4
        for (unsigned j = 0; j < WINDOW_WORDS; j += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 8));
            const __m128i types = _mm_packus_epi16(_mm_srli_epi16(a, 12), _mm_srli_epi16(b, 12));
            others |= bits(_mm_cmpeq_epi8(types, othersType)) << j;
        }
    }
#else
    for (unsigned i = 0; i < WINDOW_WORDS; ++i) {
        const uint16_t word = p[i].value();
        const uint64_t bit = uint64_t(1) << i;
        const unsigned type = word >> 12;
        const bool isLow = lowsTaken && type == Evt3Raw::TIME_LOW;
        k.rows |= type == Evt3Raw::ADDR_Y ? bit : 0;
        k.columns |= type == Evt3Raw::ADDR_X ? bit : 0;
        k.lows |= isLow ? bit : 0;
        others |= type == Evt3Raw::OTHERS ? bit : 0;
        k.taken |= (type == Evt3Raw::ADDR_Y || type == Evt3Raw::ADDR_X || isLow || type == Evt3Raw::OTHERS ||
                    word == repeatWord)
                       ? bit
                       : 0;
    }
#endif
    if (others != 0) {
        const uint64_t inner = takeOthers(p, others, k.taken);
        k.rows &= ~inner;
        k.columns &= ~inner;
        k.lows &= ~inner;
    }
    return k;
}

// Which words of a window counting takes, and which of them make or allow an event.
struct CountKinds {
    uint64_t rows = 0;         // ADDR_Y
    uint64_t goodRows = 0;     // ADDR_Y below the height
    uint64_t goodColumns = 0;  // ADDR_X below the width
    uint64_t lows = 0;         // TIME_LOW words of type `lowType`
    uint64_t taken = 0;        // ADDR_Y, ADDR_X, those TIME_LOW, the words equal to `repeatWord` and OTHERS
};

// Like classifyWindow, with the rows and columns inside the sensor. `lowType` is the TIME_LOW type
// in the top four bits, or a value no type matches.
inline CountKinds classifyCountWindow(const RawEvent* p, uint16_t lowType, uint16_t repeatWord, unsigned width,
                                      unsigned height) {
    // A row is at most 0xFFF, a column at most 0x7FF: limits beyond them change nothing, and below
    // them the signed 16-bit compares hold.
    const unsigned rowLimit = std::min(height, 0x1000u);
    const unsigned columnLimit = std::min(width, 0x800u);
    CountKinds k;
    uint64_t others = 0;
#if defined(__SSE2__)
    const __m128i typeBits = _mm_set1_epi16(static_cast<int16_t>(0xF000));
    const __m128i columnBits = _mm_set1_epi16(0x7FF);
    const __m128i rowType = _mm_setzero_si128();
    const __m128i columnType = _mm_set1_epi16(static_cast<int16_t>(Evt3Raw::ADDR_X << 12));
    const __m128i low = _mm_set1_epi16(static_cast<int16_t>(lowType));
    const __m128i repeat = _mm_set1_epi16(static_cast<int16_t>(repeatWord));
    const __m128i rowMax = _mm_set1_epi16(static_cast<int16_t>(rowLimit));
    const __m128i columnMax = _mm_set1_epi16(static_cast<int16_t>(columnLimit));
    const __m128i othersType = _mm_set1_epi16(static_cast<int16_t>(Evt3Raw::OTHERS << 12));
    auto bits = [](__m128i a, __m128i b) {
        return uint64_t(static_cast<uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b))));
    };
#pragma GCC unroll 4
    for (unsigned j = 0; j < WINDOW_WORDS; j += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 8));
        const __m128i ta = _mm_and_si128(a, typeBits);
        const __m128i tb = _mm_and_si128(b, typeBits);
        const __m128i rowA = _mm_cmpeq_epi16(ta, rowType);
        const __m128i rowB = _mm_cmpeq_epi16(tb, rowType);
        const __m128i columnA = _mm_cmpeq_epi16(ta, columnType);
        const __m128i columnB = _mm_cmpeq_epi16(tb, columnType);
        const uint64_t rows = bits(rowA, rowB);
        const uint64_t columns = bits(columnA, columnB);
        // A row word is its payload.
        const uint64_t goodRows =
            bits(_mm_and_si128(rowA, _mm_cmplt_epi16(a, rowMax)), _mm_and_si128(rowB, _mm_cmplt_epi16(b, rowMax)));
        const uint64_t goodColumns =
            bits(_mm_and_si128(columnA, _mm_cmplt_epi16(_mm_and_si128(a, columnBits), columnMax)),
                 _mm_and_si128(columnB, _mm_cmplt_epi16(_mm_and_si128(b, columnBits), columnMax)));
        const uint64_t lows = bits(_mm_cmpeq_epi16(ta, low), _mm_cmpeq_epi16(tb, low));
        const uint64_t repeats = bits(_mm_cmpeq_epi16(a, repeat), _mm_cmpeq_epi16(b, repeat));
        const uint64_t othersHere = bits(_mm_cmpeq_epi16(ta, othersType), _mm_cmpeq_epi16(tb, othersType));
        k.rows |= rows << j;
        k.goodRows |= goodRows << j;
        k.goodColumns |= goodColumns << j;
        k.lows |= lows << j;
        k.taken |= (rows | columns | lows | repeats | othersHere) << j;
        others |= othersHere << j;
    }
#else
    for (unsigned i = 0; i < WINDOW_WORDS; ++i) {
        const uint16_t word = p[i].value();
        const uint64_t bit = uint64_t(1) << i;
        const unsigned type = word >> 12;
        const bool isRow = type == Evt3Raw::ADDR_Y;
        const bool isColumn = type == Evt3Raw::ADDR_X;
        const bool isLow = (word & 0xF000u) == lowType;
        k.rows |= isRow ? bit : 0;
        k.goodRows |= isRow && word < rowLimit ? bit : 0;
        k.goodColumns |= isColumn && (word & 0x7FFu) < columnLimit ? bit : 0;
        k.lows |= isLow ? bit : 0;
        others |= type == Evt3Raw::OTHERS ? bit : 0;
        k.taken |= (isRow || isColumn || isLow || type == Evt3Raw::OTHERS || word == repeatWord) ? bit : 0;
    }
#endif
    if (others != 0) {
        const uint64_t inner = takeOthers(p, others, k.taken);
        k.rows &= ~inner;
        k.goodRows &= ~inner;
        k.goodColumns &= ~inner;
        k.lows &= ~inner;
    }
    return k;
}

// The word loop's state before a window, for wideWindow.
struct WideWindowState {
    uint64_t timeHigh;    // the time with its low part cleared
    uint16_t rowBefore;
    uint16_t lowBefore;   // the low time part
    bool selectedBefore;  // a row inside the sensor is selected
    unsigned width;
    unsigned height;
};

struct WideWindow {
    WindowKinds kinds;
    uint64_t run = 0;   // the words before the first one the fast path leaves to the switch
    size_t events = 0;  // events written, or WIDE_NOT_WRITTEN
};

// The run's events would fill the block: the column loop writes them, as it ends the run at the
// event that fills it.
constexpr size_t WIDE_NOT_WRITTEN = ~size_t(0);

// Whether the machine runs the wide windows; QUELNOR_EVT3_NO_AVX512=1 keeps them off (the tests
// run the other path this way). Read once per process.
bool wideWindowsAvailable();

#if QUELNOR_WIDE_WINDOWS
// classifyWindow, and the events of the run written from `out` on while fewer than `room`. Only
// where wideWindowsAvailable().
template <bool FlipX>
QUELNOR_WIDE_TARGET WideWindow wideWindow(const RawEvent* p, bool lowsTaken, uint16_t repeatWord, const WideWindowState& s, Event2D* out,
                      size_t room);
#endif

// Set bits of a 64-bit value, without a library call where the machine lacks the instruction.
inline unsigned countBits(uint64_t v) {
#if defined(__POPCNT__)
    return static_cast<unsigned>(std::popcount(v));
#else
    v = v - ((v >> 1) & 0x5555555555555555u);
    v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<unsigned>((v * 0x0101010101010101u) >> 56);
#endif
}

// The set bits of each byte value, lowest first, padded with zeros, and how many there are: a
// vector group's mask is expanded eight columns at a time, without a branch on its bits (a walk
// over the set bits ends after a number of steps the data decides, one misprediction per group).
// The offsets are 64-bit so that each loads straight into the column lane of an event (16 KiB).
struct ByteBits {
    std::array<std::array<uint64_t, 8>, 256> offsets{};
    std::array<uint8_t, 256> counts{};
};

constexpr ByteBits makeByteBits() {
    ByteBits table;
    for (unsigned value = 0; value < 256; ++value) {
        unsigned k = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (value & (1u << bit)) {
                table.offsets[value][k++] = bit;
            }
        }
        table.counts[value] = static_cast<uint8_t>(k);
    }
    return table;
}

inline constexpr ByteBits BYTE_BITS = makeByteBits();

// Writes the events of a vector group's mask from `slots` on and returns their number. `head` is
// column, row and polarity of the group's first column as the word loop packs them; columns count
// down from it with FlipX. Eight slots are written per byte of the mask whatever it holds, so up
// to 32 slots from `slots` must be free; the slots past the events are scratch.
template <bool FlipX>
inline size_t expandVectorMask(Event2D* slots, uint32_t mask, uint64_t head, uint64_t timestamp) {
    size_t k = 0;
#pragma GCC unroll 4
    for (unsigned chunk = 0; chunk < 4; ++chunk) {
        const unsigned bits = (mask >> (8 * chunk)) & 0xFFu;
        const uint64_t* offsets = BYTE_BITS.offsets[bits].data();
        const uint64_t chunkHead = FlipX ? head - 8 * chunk : head + 8 * chunk;
        auto* out = reinterpret_cast<unsigned char*>(slots + k);
#if defined(__SSE2__)
        const __m128i event = _mm_set_epi64x(static_cast<long long>(timestamp), static_cast<long long>(chunkHead));
#pragma GCC unroll 8
        for (unsigned j = 0; j < 8; ++j) {
            const __m128i offset = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(offsets + j));
            const __m128i value = FlipX ? _mm_sub_epi64(event, offset) : _mm_add_epi64(event, offset);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j * sizeof(Event2D)), value);
        }
#else
#pragma GCC unroll 8
        for (unsigned j = 0; j < 8; ++j) {
            const uint64_t value = FlipX ? chunkHead - offsets[j] : chunkHead + offsets[j];
            std::memcpy(out + j * sizeof(Event2D), &value, sizeof(value));
            std::memcpy(out + j * sizeof(Event2D) + offsetof(Event2D, timestamp), &timestamp, sizeof(timestamp));
        }
#endif
        k += BYTE_BITS.counts[bits];
    }
    return k;
}

// The trigger of an EXT_TRIGGER word's payload at `timestamp`.
inline EventTriggerIn triggerFromWord(uint16_t payload, uint64_t timestamp) {
    return EventTriggerIn(static_cast<int16_t>((payload >> 8) & 0xF), static_cast<int16_t>(payload & 1), timestamp);
}

// Index of the highest set bit; 0 for none.
inline size_t highestBit(uint64_t v) { return static_cast<unsigned>(std::countl_zero(v | 1)) ^ 63u; }

} // namespace quelnor::evt3
