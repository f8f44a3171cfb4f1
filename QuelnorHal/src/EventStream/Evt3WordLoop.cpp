#include "QuelnorHal/EventStream/EVT3Decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "EventStream/Evt3EventWriter.h"
#include "EventStream/Evt3TimeBase.h"
#include "EventStream/Evt3Windows.h"

// The word loop and the resynchronisation loop after a gap.

namespace quelnor {

using Evt3Raw::RawEvent;
using namespace evt3;

// Rare and short (it ends with the first row and time words after a gap): one word at a time, kept
// out of line so the word loop's caller stays as it is. While holding, the words it passes are also
// kept for the replay (held from `holdFrom`, appended where the loop leaves or stops holding).
__attribute__((noinline)) int EVT3Decoder::resyncLoop(const RawEvent*& current, const RawEvent* end) {
    const RawEvent* p = current;
    uint16_t* const payloads = stream.status.lastPayload.data();
    auto reselect = [&] { stream.rowSelected = stream.rowWordIsY && payloads[Evt3Raw::ADDR_Y] < height; };
    const RawEvent* holdFrom = stream.resyncPhase == RESYNC_HOLDING ? p : nullptr;
    auto leave = [&](const RawEvent* at, int missing) {
        if (holdFrom != nullptr) {
            holdWords(holdFrom, at);
        }
        current = at;
        return missing;
    };
    while (p < end && stream.resyncNeeds != 0) {
        const uint16_t word = p->value();
        const unsigned type = word >> 12;
        const uint16_t payload = word & 0x0FFF;
        switch (type) {
        case Evt3Raw::ADDR_X:
        case Evt3Raw::EXT_TRIGGER:
            ++p; // nothing is delivered before time and row are known again
            break;
        case Evt3Raw::ADDR_Y:
            payloads[Evt3Raw::ADDR_Y] = payload;
            stream.rowWordIsY = true;
            reselect();
            stream.resyncNeeds &= static_cast<uint8_t>(~NEED_ROW);
            ++p;
            break;
        case Evt3Raw::ADDR_Y_OTHER:
            payloads[type] = payload;
            stream.rowWordIsY = false;
            stream.rowSelected = false;
            ++p;
            break;
        case Evt3Raw::TIME_HIGH: {
            // The hole may have held any amount of time: the first TIME_HIGH after it may jump
            // forward as far as it likes, never back.
            const bool first = (stream.resyncNeeds & NEED_TIME_HIGH) != 0;
            if (holdFrom != nullptr) {
                holdWords(holdFrom, p);
                holdFrom = nullptr;
            }
            const uint64_t before = stream.lastTimestamp;
            const bool taken = timeHighWord(payload, first ? NO_TIME_JUMP_LIMIT : DECODE_TIME_JUMP_LIMIT);
            ++p;
            if (taken) {
                stream.resyncNeeds &= static_cast<uint8_t>(~NEED_TIME_HIGH);
            }
            if (first && stream.resyncPhase == RESYNC_HOLDING) {
                if (taken) {
                    stream.resyncHigh = stream.lastTimestamp;
                    stream.resyncLowAfter = NO_LOW_AFTER_HIGH;
                    stream.resyncPhase = RESYNC_DECIDING;
                } else {
                    // Before the time the stream gave ahead of the gap: what was held cannot be placed.
                    stopHolding();
                }
            } else if (stream.resyncPhase == RESYNC_DECIDING && taken &&
                       (stream.lastTimestamp >> TIME_LOW_BITS) != (before >> TIME_LOW_BITS)) {
                // The step of that TIME_HIGH ended without a TIME_LOW.
                stream.resyncPhase = RESYNC_DUE;
                current = p;
                return 0;
            }
            break;
        }
        case Evt3Raw::TIME_LOW:
            if (stream.resyncPhase == RESYNC_DECIDING) {
                // The first TIME_LOW after the TIME_HIGH: the held words are decided before it counts.
                stream.resyncLowAfter = payload;
                stream.resyncPhase = RESYNC_DUE;
                current = p;
                return 0;
            }
            payloads[Evt3Raw::TIME_LOW] = payload;
            // Before the TIME_HIGH the low part belongs to a time not known yet.
            if ((stream.resyncNeeds & NEED_TIME_HIGH) == 0) {
                stream.lastTimestamp = (stream.lastTimestamp & ~TIME_LOW_MASK) | payload;
                stream.timeLowSeen = true;
                stream.resyncNeeds &= static_cast<uint8_t>(~NEED_TIME_LOW);
                if (!stream.firstTimestampSet && stream.timeHighSeen) {
                    stream.firstTimestamp = stream.lastTimestamp;
                    stream.firstTimestampSet = true;
                }
            }
            ++p;
            break;
        case Evt3Raw::VECT_BASE_X:
            payloads[type] = payload;
            stream.vectorBaseValid = true;
            reselect();
            ++p;
            break;
        case Evt3Raw::VECT_12: {
            const auto remaining = end - p;
            if (remaining < VECTOR_GROUP_WORDS) {
                return leave(p, VECTOR_GROUP_WORDS - static_cast<int>(remaining));
            }
            // No events, but the base moves on as it would, for the groups after resynchronisation.
            if (stream.rowSelected) {
                const uint16_t vectorBase = payloads[Evt3Raw::VECT_BASE_X];
                const int base = vectorBase & 0x7FF;
                if (!(stream.vectorBaseValid && base + VECTOR_EVENTS <= static_cast<int>(width))) {
                    stream.vectorBaseValid = false;
                }
                payloads[Evt3Raw::VECT_BASE_X] = static_cast<uint16_t>(vectorBase + VECTOR_EVENTS);
            }
            p += VECTOR_GROUP_WORDS;
            break;
        }
        case Evt3Raw::OTHERS:
            if (payload == OTHERS_GROUP_SUBTYPE_A || payload == OTHERS_GROUP_SUBTYPE_B) {
                const auto remaining = end - p;
                if (remaining < OTHERS_GROUP_WORDS) {
                    return leave(p, OTHERS_GROUP_WORDS - static_cast<int>(remaining));
                }
                p += OTHERS_GROUP_WORDS;
            } else {
                ++p;
            }
            break;
        default:
            payloads[type] = payload;
            reselect();
            ++p;
            break;
        }
    }
    return leave(p, 0);
}

void EVT3Decoder::holdWords(const RawEvent* first, const RawEvent* last) {
    const auto count = static_cast<size_t>(last - first);
    if (count == 0) {
        return;
    }
    std::vector<uint16_t>& held = stream.heldWords;
    if (held.size() + count > MAX_HELD_WORDS) {
        // Too much to hold: what was held goes, and holding goes on from here as after a gap.
        held.clear();
        stream.heldStretches.assign(1, 0);
        if (count > MAX_HELD_WORDS) {
            return;
        }
    }
    const size_t at = held.size();
    held.resize(at + count);
    std::memcpy(held.data() + at, first, count * sizeof(RawEvent));
}

int EVT3Decoder::decodeTest(const RawEvent*& current, const RawEvent* end) {
    return flipXEnabled ? wordLoop<true, false>(current, end) : wordLoop<false, false>(current, end);
}

// One pass over the words. The hot state lives in locals (stores into Event2D may alias members)
// and is written back before anything outside the loop can look at the decoder.
//
// Recordings are mostly single events: a few time words, then ADDR_Y and ADDR_X. How many time
// words come between two events is random, so branching on each word mispredicts about once per
// event. The fast path below takes runs of such words without branching on the time words; every
// other word goes through the switch, one word or group at a time.
//
// Counting (Count) goes through the same words and state, with a tally in place of the events: the
// block fill follows the writer's, so the tally knows which events would end a block.
template <bool FlipX, bool Count>
int EVT3Decoder::wordLoop(const RawEvent*& current, const RawEvent* end) {
    // Flags of the hot state, kept together in one register.
    constexpr unsigned SELECTED = 1u;
    constexpr unsigned ROW_IS_Y = 2u;
    constexpr unsigned LOW_SEEN = 4u;
    constexpr unsigned HIGH_SEEN = 8u;
    constexpr unsigned FIRST_SET = 16u;
    // With all three, time words that do not change the high part change nothing but the time.
    constexpr unsigned TIME_SETTLED = LOW_SEEN | HIGH_SEEN | FIRST_SET;

    const RawEvent* p = current;
    [[maybe_unused]] const bool wide = !Count && wideWindowsAvailable();
    uint16_t* const payloads = stream.status.lastPayload.data();
    const unsigned sensorWidth = width;
    const unsigned sensorHeight = height;

    Event2D* out = Count ? nullptr : writer->data();
    size_t n = Count ? tallyFill : writer->size();
    // Counting: events of the call, and the time of the latest.
    uint64_t counted = tally.events;
    uint64_t latest = tally.lastTime;
    uint64_t ts = stream.lastTimestamp;
    uint16_t row = payloads[Evt3Raw::ADDR_Y];
    unsigned state = 0;

    // Everything outside this function (callbacks, the writer, the getters) sees the members, so the
    // locals go back before each call out and are taken up again after it.
    auto storeState = [&]() __attribute__((always_inline)) {
        if constexpr (Count) {
            tallyFill = n;
            tally.events = counted;
            tally.lastTime = latest;
        } else {
            writer->setSize(n);
        }
        stream.lastTimestamp = ts;
        payloads[Evt3Raw::ADDR_Y] = row;
        stream.rowSelected = (state & SELECTED) != 0;
        stream.rowWordIsY = (state & ROW_IS_Y) != 0;
        stream.timeLowSeen = (state & LOW_SEEN) != 0;
        stream.timeHighSeen = (state & HIGH_SEEN) != 0;
        stream.firstTimestampSet = (state & FIRST_SET) != 0;
    };
    auto loadState = [&]() __attribute__((always_inline)) {
        if constexpr (Count) {
            n = tallyFill;
            counted = tally.events;
            latest = tally.lastTime;
        } else {
            out = writer->data();
            n = writer->size();
        }
        ts = stream.lastTimestamp;
        row = payloads[Evt3Raw::ADDR_Y];
        state = (stream.rowSelected ? SELECTED : 0u) | (stream.rowWordIsY ? ROW_IS_Y : 0u) |
                (stream.timeLowSeen ? LOW_SEEN : 0u) | (stream.timeHighSeen ? HIGH_SEEN : 0u) |
                (stream.firstTimestampSet ? FIRST_SET : 0u);
    };
    auto flush = [&]() __attribute__((always_inline)) {
        if constexpr (Count) {
            // The block a decode would hand over ends with the latest event.
            if (n != 0) {
                tally.latestBlockEnd = std::max(tally.latestBlockEnd, latest);
                n = 0;
            }
        } else {
            storeState();
            writer->flush();
            loadState();
        }
    };
    // Counting: `k` events, all at the current time.
    auto tallyAtNow = [&](unsigned k) __attribute__((always_inline)) {
        if (k != 0) {
            if (counted == 0) [[unlikely]] {
                tally.firstTime = ts;
            }
            latest = ts;
            counted += k;
            n += k;
        }
    };
    // Writes the event in the next slot; `keep` says whether it counts. Writing it regardless and
    // counting it or not costs less than a branch the data decides. Column, row and polarity go in
    // as one 64-bit store.
    auto put = [&](unsigned x, unsigned polarity, unsigned keep) __attribute__((always_inline)) {
        if constexpr (Count) {
            tallyAtNow(keep);
        } else {
            const uint64_t head = uint64_t(FlipX ? sensorWidth - 1 - x : x) | (uint64_t(row) << 16) |
                                  (uint64_t(polarity) << 32);
            auto* slot = reinterpret_cast<unsigned char*>(out + n);
            std::memcpy(slot, &head, sizeof(head));
            std::memcpy(slot + offsetof(Event2D, timestamp), &ts, sizeof(ts));
            n += keep;
        }
    };

    // The fast path: a run of words that only set the row, set the low time part, make an event or
    // change nothing (ADDR_Y, TIME_LOW, a repeated TIME_HIGH, ADDR_X, OTHERS). The kinds of a window of words are found
    // at once as bit masks; each ADDR_X then finds the last ADDR_Y and TIME_LOW before it from the
    // masks, without a branch on the words in between. Returns at the first word of another kind
    // (left to the switch), near the end of the range, or when the block is full.
    auto fastRun = [&]() __attribute__((always_inline)) {
        const auto repeatWord = static_cast<uint16_t>((Evt3Raw::TIME_HIGH << 12) | ((ts >> 12) & 0xFFF));
        const uint64_t timeHigh = ts & ~TIME_LOW_MASK;
        while (end - p >= WINDOW_WORDS) {
            // A TIME_LOW that may reach a pending custom trigger goes through the switch, which
            // checks it. Read for each window: another thread may set one at any time.
            const uint64_t pending = customTriggerIn.load(std::memory_order_relaxed);
            const bool lowIsTimeOnly = pending == 0 || pending > (timeHigh | TIME_LOW_MASK);
            WindowKinds kinds;
            uint64_t run;  // the words before the first one left to the switch
            uint64_t columns;
#if QUELNOR_WIDE_WINDOWS
            if (wide) {
                const WideWindowState before{timeHigh, row, static_cast<uint16_t>(ts & TIME_LOW_MASK),
                                             (state & SELECTED) != 0, sensorWidth, sensorHeight};
                const WideWindow window = wideWindow<FlipX>(p, lowIsTimeOnly, repeatWord, before, out + n,
                                                            BLOCK_SIZE - n);
                kinds = window.kinds;
                run = window.run;
                if (window.events != WIDE_NOT_WRITTEN) {
                    n += window.events;
                    columns = 0;  // written
                } else {
                    columns = kinds.columns & run;
                }
            } else
#endif
            {
                kinds = classifyWindow(p, lowIsTimeOnly, repeatWord);
                const uint64_t others = ~kinds.taken;
                run = others != 0 ? (others & (0 - others)) - 1 : ~uint64_t(0);
                columns = kinds.columns & run;
            }
            if (run == 0) {
                return;
            }
            // Columns below the limit make events: the width while a row is selected, else 0.
            const uint16_t rowBefore = row;
            const unsigned limitBefore = (state & SELECTED) ? sensorWidth : 0u;
            const uint64_t lowBefore = ts & TIME_LOW_MASK;
            while (columns != 0) {
                const size_t i = static_cast<unsigned>(std::countr_zero(columns));
                const uint64_t rest = columns & (columns - 1);
                const uint64_t before = (columns - 1) ^ rest;  // the bits below i
                columns = rest;
                const uint64_t rows = kinds.rows & before;
                const uint64_t lows = kinds.lows & before;
                // Loaded whatever the masks say, so that choosing costs no branch.
                const uint16_t rowWord = p[highestBit(rows)].value();
                const uint16_t lowWord = p[highestBit(lows)].value();
                const uint16_t columnWord = p[i].value();
                row = rows != 0 ? rowWord : rowBefore;  // type 0: the word is its payload
                const unsigned rowLimit = rowWord < sensorHeight ? sensorWidth : 0u;
                const unsigned limit = rows != 0 ? rowLimit : limitBefore;
                ts = timeHigh | (lows != 0 ? uint64_t(lowWord & TIME_LOW_MASK) : lowBefore);
                const unsigned x = columnWord & 0x7FFu;
                put(x, (columnWord >> 11) & 1u, unsigned(x < limit));
                if (n == BLOCK_SIZE) [[unlikely]] {
                    run = (before << 1) | 1;  // the run ends with this word
                    break;
                }
            }
            // The state after the run's last word. Without a row or low time word in the run, the
            // events left row and time as they were.
            const uint64_t rows = kinds.rows & run;
            const uint64_t lows = kinds.lows & run;
            if (rows != 0) {
                row = p[highestBit(rows)].value();
                state = (state & ~SELECTED) | ROW_IS_Y | (row < sensorHeight ? SELECTED : 0u);
            }
            if (lows != 0) {
                const uint16_t low = p[highestBit(lows)].payload();
                payloads[Evt3Raw::TIME_LOW] = low;
                ts = timeHigh | low;
            }
            p += std::bit_width(run);
            if (run != ~uint64_t(0) || n == BLOCK_SIZE) {
                return;
            }
        }
    };

    // The fast path of counting: the same runs, the events of a window counted at once. A column
    // makes an event when it is below the width and the last row word before it (or the state
    // before the window, without one) is below the height. That is a carry through the window:
    // rows below the height set it, the others clear it, every other word passes it on.
    auto countRun = [&]() __attribute__((always_inline)) {
        const auto repeatWord = static_cast<uint16_t>((Evt3Raw::TIME_HIGH << 12) | ((ts >> 12) & 0xFFF));
        const uint64_t timeHigh = ts & ~TIME_LOW_MASK;
        while (end - p >= WINDOW_WORDS) {
            const uint64_t pending = customTriggerIn.load(std::memory_order_relaxed);
            const bool lowIsTimeOnly = pending == 0 || pending > (timeHigh | TIME_LOW_MASK);
            const uint16_t lowType = lowIsTimeOnly ? uint16_t(Evt3Raw::TIME_LOW << 12) : uint16_t(1);
            const CountKinds kinds = classifyCountWindow(p, lowType, repeatWord, sensorWidth, sensorHeight);
            const uint64_t others = ~kinds.taken;
            const uint64_t run = others != 0 ? (others & (0 - others)) - 1 : ~uint64_t(0);
            if (run == 0) {
                return;
            }
            const uint64_t passing = kinds.goodRows | ~kinds.rows;
            const uint64_t carries =
                (passing + kinds.goodRows + ((state & SELECTED) ? 1u : 0u)) ^ passing ^ kinds.goodRows;
            const uint64_t kept = kinds.goodColumns & carries & run;
            const uint64_t lows = kinds.lows & run;
            if (kept != 0) {
                const uint64_t lowBefore = ts & TIME_LOW_MASK;
                // The time of the word at i: of the last TIME_LOW before it.
                auto timeAt = [&](size_t i) __attribute__((always_inline)) {
                    const uint64_t before = lows & ((uint64_t(1) << i) - 1);
                    return timeHigh | (before != 0 ? uint64_t(p[highestBit(before)].value() & TIME_LOW_MASK)
                                                   : lowBefore);
                };
                const unsigned k = countBits(kept);
                if (counted == 0) [[unlikely]] {
                    tally.firstTime = timeAt(static_cast<unsigned>(std::countr_zero(kept)));
                }
                if (n + k >= BLOCK_SIZE) [[unlikely]] {
                    // The event that fills the block ends it.
                    uint64_t rest = kept;
                    for (size_t skip = BLOCK_SIZE - n - 1; skip != 0; --skip) {
                        rest &= rest - 1;
                    }
                    tally.latestBlockEnd =
                        std::max(tally.latestBlockEnd, timeAt(static_cast<unsigned>(std::countr_zero(rest))));
                    n = n + k - BLOCK_SIZE;
                } else {
                    n += k;
                }
                counted += k;
                latest = timeAt(highestBit(kept));
            }
            const uint64_t rows = kinds.rows & run;
            if (rows != 0) {
                row = p[highestBit(rows)].value();
                state = (state & ~SELECTED) | ROW_IS_Y | (row < sensorHeight ? SELECTED : 0u);
            }
            if (lows != 0) {
                const uint16_t low = p[highestBit(lows)].payload();
                payloads[Evt3Raw::TIME_LOW] = low;
                ts = timeHigh | low;
            }
            p += std::bit_width(run);
            if (run != ~uint64_t(0)) {
                return;
            }
        }
    };

    // Types of the words a fast run can start with.
    constexpr unsigned FAST_START_TYPES = (1u << Evt3Raw::ADDR_Y) | (1u << Evt3Raw::ADDR_X) |
                                          (1u << Evt3Raw::TIME_LOW) | (1u << Evt3Raw::TIME_HIGH) |
                                          (1u << Evt3Raw::OTHERS);

    loadState();
    while (p < end) {
        if ((state & TIME_SETTLED) == TIME_SETTLED && ((FAST_START_TYPES >> p->type()) & 1u)) {
            if constexpr (Count) {
                countRun();
            } else {
                fastRun();
                if (n == BLOCK_SIZE) [[unlikely]] {
                    flush();
                    continue;
                }
            }
            if (p >= end) {
                break;
            }
        }
        const uint16_t word = p->value();
        const unsigned type = word >> 12;
        const uint16_t payload = word & 0x0FFF;
        switch (type) {
        case Evt3Raw::ADDR_X: {
            const unsigned x = payload & 0x7FFu;
            put(x, payload >> 11, unsigned((state & SELECTED) != 0) & unsigned(x < sensorWidth));
            if (n == BLOCK_SIZE) [[unlikely]] {
                flush();
            }
            ++p;
            break;
        }
        case Evt3Raw::ADDR_Y:
            row = payload;
            state = (state & ~SELECTED) | ROW_IS_Y | (row < sensorHeight ? SELECTED : 0u);
            ++p;
            break;
        case Evt3Raw::TIME_LOW: {
            payloads[Evt3Raw::TIME_LOW] = payload;
            ts = (ts & ~TIME_LOW_MASK) | payload;
            state |= LOW_SEEN;
            ++p;
            if (!(state & FIRST_SET) && (state & HIGH_SEEN)) [[unlikely]] {
                stream.firstTimestamp = ts;
                state |= FIRST_SET;
            }
            const uint64_t pending = customTriggerIn.load(std::memory_order_relaxed);
            if (pending != 0 && ts >= pending) [[unlikely]] {
                // Each is taken before its callback runs, so a time set from inside it is kept.
                while (takeDueCustomTrigger(ts)) {
                    if (!triggerInCallback) {
                        continue;
                    }
                    if (n != 0) {
                        flush();
                    }
                    storeState();
                    triggerInCallback(EventTriggerIn(0, 2, ts));
                    loadState();
                }
            }
            break;
        }
        case Evt3Raw::TIME_HIGH: {
            uint64_t candidate;
            if (reconstructTime(ts, payload, DECODE_TIME_JUMP_LIMIT, candidate)) [[likely]] {
                ts = candidate;
                state |= HIGH_SEEN;
            } else {
                storeState();
                refuseTimeHigh(payload, DECODE_TIME_JUMP_LIMIT);
                loadState();
            }
            ++p;
            break;
        }
        case Evt3Raw::VECT_BASE_X:
            payloads[Evt3Raw::VECT_BASE_X] = payload;
            stream.vectorBaseValid = true;
            state = (state & ~SELECTED) | ((state & ROW_IS_Y) && row < sensorHeight ? SELECTED : 0u);
            ++p;
            break;
        case Evt3Raw::VECT_12: {
            const auto remaining = end - p;
            if (remaining < VECTOR_GROUP_WORDS) {
                storeState();
                current = p;
                return VECTOR_GROUP_WORDS - static_cast<int>(remaining);
            }
            if (state & SELECTED) {
                const uint16_t vectorBase = payloads[Evt3Raw::VECT_BASE_X];
                const unsigned base = vectorBase & 0x7FF;
                const bool taken =
                    stream.vectorBaseValid && static_cast<int>(base) + VECTOR_EVENTS <= static_cast<int>(sensorWidth);
                if (!taken) {
                    stream.vectorBaseValid = false;
                }
                if (base < sensorWidth) {
                    uint32_t mask = 0;
                    if (taken) {
                        mask = uint32_t(p[0].payload()) | (uint32_t(p[1].payload()) << 12) |
                               (uint32_t(p[2].value() & 0xFF) << 24);
                    }
                    if (BLOCK_SIZE - n < VECTOR_EVENTS + 1) {
                        flush();
                    }
                    if constexpr (Count) {
                        tallyAtNow(countBits(mask));
                    } else {
                        // Room for the 32 slots the expansion writes: checked just above.
                        const uint64_t head = uint64_t(FlipX ? sensorWidth - 1 - base : base) |
                                              (uint64_t(row) << 16) | (uint64_t((vectorBase >> 11) & 1u) << 32);
                        n += expandVectorMask<FlipX>(out + n, mask, head, ts);
                    }
                }
                payloads[Evt3Raw::VECT_BASE_X] = static_cast<uint16_t>(vectorBase + VECTOR_EVENTS);
            }
            p += VECTOR_GROUP_WORDS;
            break;
        }
        case Evt3Raw::EXT_TRIGGER:
            if (triggerInCallback) {
                if (n != 0) {
                    flush();
                }
                storeState();
                triggerInCallback(triggerFromWord(payload, ts));
                loadState();
            }
            ++p;
            break;
        case Evt3Raw::OTHERS:
            if (payload == OTHERS_GROUP_SUBTYPE_A || payload == OTHERS_GROUP_SUBTYPE_B) {
                const auto remaining = end - p;
                if (remaining < OTHERS_GROUP_WORDS) {
                    storeState();
                    current = p;
                    return OTHERS_GROUP_WORDS - static_cast<int>(remaining);
                }
                p += OTHERS_GROUP_WORDS;
            } else {
                ++p;
            }
            break;
        case Evt3Raw::ADDR_Y_OTHER:
            payloads[type] = payload;
            state &= ~(ROW_IS_Y | SELECTED);
            ++p;
            break;
        default:
            // Stored types (VECT_8, CONTINUED_4, CONTINUED_12 and the unnamed ones).
            payloads[type] = payload;
            state = (state & ~SELECTED) | ((state & ROW_IS_Y) && row < sensorHeight ? SELECTED : 0u);
            ++p;
            break;
        }
    }
    storeState();
    current = p;
    return 0;
}

template int EVT3Decoder::wordLoop<false, false>(const RawEvent*&, const RawEvent*);
template int EVT3Decoder::wordLoop<true, false>(const RawEvent*&, const RawEvent*);
template int EVT3Decoder::wordLoop<false, true>(const RawEvent*&, const RawEvent*);

} // namespace quelnor
