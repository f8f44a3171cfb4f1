/*
 * Generates an EVT3 word stream in which the events of each grid time follow from a hash of that
 * time and the seed, and checks decoded events against it. draw is the one source of a time's row,
 * columns and polarity. eventsAt, countAt and placeOf read it without state, while encodeUntil,
 * and read on top of it, keep the position and the last written time so that each call continues
 * the previous one. SelfCheckingChecker holds its own stream only for those stateless queries, and
 * compares each delivered event with the last accepted one.
 */
#include "evt3/SelfCheckingStream.h"

#include <bit>
#include <stdexcept>

#include "evt3/Evt3TestEncoder.h"

namespace quelnor::test {

namespace {

constexpr unsigned TIME_LOW_BITS = 12;
constexpr uint64_t TIME_LOW_MASK = (uint64_t(1) << TIME_LOW_BITS) - 1;
constexpr uint64_t TIME_HIGH_MASK = 0xFFF;
constexpr uint64_t SEED_STEP = 0xD1B54A32D192ED03ULL;
// A lone OTHERS word: any subtype but the two that start a group of four.
constexpr unsigned RECORDING_OTHERS_SUBTYPE = 0x001;

uint64_t mix(uint64_t z) {
    // splitmix64's finaliser: every input bit reaches every output bit.
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Everything one grid time holds. draw fills it from the time alone, so the encoder, eventsAt and
// placeOf agree.
struct TimeDraw {
    uint16_t x;
    uint16_t y;
    uint8_t polarity;
    uint32_t mask; // columns x + i for each set bit i
    bool repeatHigh; // Recording: the TIME_HIGH again before the time's TIME_LOW
    bool others;     // Recording: a lone OTHERS word after the time's events
};

// Each field takes its own bits of one hash: the row from bits 16 up, polarity from bit 40, and in
// Sparse the column from the whole hash. Recording keeps bit 0 and adds bits 1 and 2 from h >> 44:
// (h >> 44) & 6 == 4 gives mask 0b101, so columns x and x + 2.
TimeDraw draw(const SelfCheckingStream::Config& cfg, uint64_t time) {
    const uint64_t h = mix(time + cfg.seed * SEED_STEP);
    TimeDraw d{};
    d.y = static_cast<uint16_t>((h >> 16) % cfg.height);
    d.polarity = static_cast<uint8_t>((h >> 40) & 1);
    if (cfg.shape == SelfCheckingStream::Shape::Sparse) {
        d.x = static_cast<uint16_t>(h % cfg.width);
        d.mask = 1;
    } else if (cfg.shape == SelfCheckingStream::Shape::Recording) {
        // x stops RECORDING_COLUMNS - 1 short of the edge, so column x + 2 stays inside the width.
        d.x = static_cast<uint16_t>(h % (cfg.width - SelfCheckingStream::RECORDING_COLUMNS + 1));
        d.mask = 1u | static_cast<uint32_t>((h >> 44) & 0x6);
        d.repeatHigh = ((h >> 48) & 3) == 0;
        d.others = ((h >> 52) & 15) == 0;
    } else {
        d.x = static_cast<uint16_t>(h % (cfg.width - SelfCheckingStream::VECTOR_COLUMNS + 1));
        // Bit 0 is forced on, so a Vector time is never empty.
        d.mask = static_cast<uint32_t>(mix(h)) | 1u;
    }
    return d;
}

} // namespace

SelfCheckingStream::SelfCheckingStream(Config config) : cfg(config), next(config.start) {
    // Period 0 would divide by zero in onGrid and would never advance encodeUntil. A width below
    // the group size would wrap the unsigned range of x in draw.
    if (cfg.period == 0 || cfg.width == 0 || cfg.height == 0 ||
        (cfg.shape == Shape::Vector && cfg.width < VECTOR_COLUMNS) ||
        (cfg.shape == Shape::Recording && cfg.width < RECORDING_COLUMNS)) {
        throw std::invalid_argument("SelfCheckingStream: bad configuration");
    }
}

void SelfCheckingStream::eventsAt(uint64_t time, std::vector<Event2D>& out) const {
    out.clear();
    if (!onGrid(time)) {
        return;
    }
    const TimeDraw d = draw(cfg, time);
    // Clearing the lowest set bit each round walks the columns from low to high, the order in
    // which the encoder writes ADDR_X words and vector bits: mask 0b1011 gives x, x + 1 and x + 3.
    for (uint32_t mask = d.mask; mask != 0; mask &= mask - 1) {
        const auto column = static_cast<uint16_t>(d.x + std::countr_zero(mask));
        out.emplace_back(column, d.y, d.polarity, time);
    }
}

std::vector<Event2D> SelfCheckingStream::eventsAt(uint64_t time) const {
    std::vector<Event2D> out;
    eventsAt(time, out);
    return out;
}

size_t SelfCheckingStream::countAt(uint64_t time) const {
    return onGrid(time) ? static_cast<size_t>(std::popcount(draw(cfg, time).mask)) : 0;
}

bool SelfCheckingStream::placeOf(uint64_t time, const Event2D& event, size_t& index, size_t& count) const {
    const TimeDraw d = draw(cfg, time);
    count = static_cast<size_t>(std::popcount(d.mask));
    // The limit of 32 keeps the shift below in range. count is set even when the event does not
    // match.
    if (event.y != d.y || event.polarity != d.polarity || event.x < d.x || event.x - d.x >= 32) {
        return false;
    }
    const unsigned column = event.x - d.x;
    if ((d.mask >> column & 1u) == 0) {
        return false;
    }
    // The place is the number of set bits below the column: mask 0b1011 with column 3 gives index
    // 2.
    index = static_cast<size_t>(std::popcount(d.mask & ((uint32_t(1) << column) - 1)));
    return true;
}

uint64_t SelfCheckingStream::gridTimeAtOrAfter(uint64_t time) const {
    if (time <= cfg.start) {
        return cfg.start;
    }
    // Rounds up to the next step: start 5, period 4 and time 10 give steps (5 + 3) / 4 = 2, so the
    // result is 13.
    const uint64_t steps = (time - cfg.start + cfg.period - 1) / cfg.period;
    return cfg.start + steps * cfg.period;
}

uint64_t SelfCheckingStream::countBetween(uint64_t from, uint64_t to) const {
    const uint64_t firstTime = gridTimeAtOrAfter(from);
    if (firstTime >= to) {
        return 0;
    }
    // Counts the grid times from firstTime up to to - 1: firstTime 13, to 22 and period 4 give (21
    // - 13) / 4 + 1 = 3 times, namely 13, 17 and 21. Sparse holds one event per time; the other
    // shapes sum each time's events.
    const uint64_t times = (to - 1 - firstTime) / cfg.period + 1;
    if (cfg.shape == Shape::Sparse) {
        return times;
    }
    uint64_t count = 0;
    for (uint64_t i = 0; i < times; ++i) {
        count += countAt(firstTime + i * cfg.period);
    }
    return count;
}

std::vector<Event2D> SelfCheckingStream::eventsBetween(uint64_t from, uint64_t to) const {
    std::vector<Event2D> all;
    std::vector<Event2D> one;
    for (uint64_t t = gridTimeAtOrAfter(from); t < to; t += cfg.period) {
        eventsAt(t, one);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

void SelfCheckingStream::encodeTime(uint64_t time, std::vector<uint16_t>& out, bool repeatHigh) {
    // Only the 12 bits above the TIME_LOW bits are written, so the words carry 24 bits of time.
    const uint64_t high = time >> TIME_LOW_BITS;
    if (!timeWritten) {
        out.push_back(evt3word::timeHigh(static_cast<unsigned>(high & TIME_HIGH_MASK)));
    } else {
        // Every 4096 us step, as the camera writes them, also those without an event.
        const uint64_t lastHigh = lastTime >> TIME_LOW_BITS;
        // Going from lastTime 4095 to time 8200 writes TIME_HIGH 1 and 2.
        for (uint64_t h = lastHigh + 1; h <= high; ++h) {
            out.push_back(evt3word::timeHigh(static_cast<unsigned>(h & TIME_HIGH_MASK)));
        }
        // The repeat is written only within the same step, where no TIME_HIGH came out above.
        if (repeatHigh && high == lastHigh) {
            out.push_back(evt3word::timeHigh(static_cast<unsigned>(high & TIME_HIGH_MASK)));
        }
    }
    out.push_back(evt3word::timeLow(static_cast<unsigned>(time & TIME_LOW_MASK)));
    timeWritten = true;
    lastTime = time;
}

void SelfCheckingStream::encodeUntil(uint64_t end, std::vector<uint16_t>& out) {
    // next keeps where the last call stopped, so calls with rising ends continue one stream, and a
    // smaller end writes nothing.
    for (; next < end; next += cfg.period) {
        const TimeDraw d = draw(cfg, next);
        encodeTime(next, out, d.repeatHigh);
        out.push_back(evt3word::addrY(d.y));
        if (cfg.shape == Shape::Sparse) {
            out.push_back(evt3word::addrX(d.x, d.polarity));
        } else if (cfg.shape == Shape::Recording) {
            for (uint32_t mask = d.mask; mask != 0; mask &= mask - 1) {
                out.push_back(evt3word::addrX(static_cast<unsigned>(d.x + std::countr_zero(mask)), d.polarity));
            }
            if (d.others) {
                out.push_back(evt3word::others(RECORDING_OTHERS_SUBTYPE));
            }
        } else {
            out.push_back(evt3word::vectBaseX(d.x, d.polarity));
            out.push_back(evt3word::vect12(d.mask & 0xFFF));
            out.push_back(evt3word::vect12((d.mask >> 12) & 0xFFF));
            out.push_back(evt3word::vect8(d.mask >> 24));
        }
    }
}

std::vector<uint16_t> SelfCheckingStream::wordsUntil(uint64_t end) {
    std::vector<uint16_t> out;
    encodeUntil(end, out);
    return out;
}

std::vector<uint8_t> SelfCheckingStream::bytesUntil(uint64_t end) { return toBytes(wordsUntil(end)); }

size_t SelfCheckingStream::read(uint8_t* out, size_t maxBytes) {
    // Hands out whole 16-bit words only: an odd maxBytes leaves its last byte unused.
    const size_t wanted = maxBytes / 2;
    if (pending.size() - pendingPos < wanted) {
        // Drops the words already handed out, then encodes one grid time at a time until enough
        // words are held.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pendingPos));
        pendingPos = 0;
        while (pending.size() < wanted) {
            encodeUntil(next + cfg.period, pending);
        }
    }
    for (size_t i = 0; i < wanted; ++i) {
        const uint16_t w = pending[pendingPos + i];
        // Writes the low byte of each word first.
        out[2 * i] = static_cast<uint8_t>(w & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(w >> 8);
    }
    pendingPos += wanted;
    return wanted * 2;
}

SelfCheckingChecker::SelfCheckingChecker(SelfCheckingStream::Config config, int64_t timeOffset)
    : stream(config), offset(timeOffset) {}

void SelfCheckingChecker::newSession(SelfCheckingStream::Config config, int64_t timeOffset) {
    // Replacing the stream and clearing hasLast restarts the missed count from the next event. The
    // delivered and fault counts keep adding up across sessions.
    stream = SelfCheckingStream(config);
    offset = timeOffset;
    hasLast = false;
}

bool SelfCheckingChecker::isOwn(const Event2D& e) const {
    const int64_t signedTime = static_cast<int64_t>(e.timestamp) - offset;
    if (signedTime < 0 || !stream.onGrid(static_cast<uint64_t>(signedTime))) {
        return false;
    }
    for (const Event2D& own : stream.eventsAt(static_cast<uint64_t>(signedTime))) {
        if (own.x == e.x && own.y == e.y && own.polarity == e.polarity) {
            return true;
        }
    }
    return false;
}

void SelfCheckingChecker::fail(uint64_t& counter, const std::string& what) {
    ++counter;
    // Every fault is counted, but only the first message is kept.
    if (error.empty()) {
        error = what;
    }
}

void SelfCheckingChecker::check(const Event2D* begin, const Event2D* end) {
    for (const Event2D* e = begin; e != end; ++e) {
        ++deliveredCount;
        const auto where = [&] {
            return "event " + std::to_string(deliveredCount) + " (" + std::to_string(e->x) + "," +
                   std::to_string(e->y) + "," + std::to_string(e->polarity) + " @" + std::to_string(e->timestamp) +
                   ")";
        };
        const int64_t signedTime = static_cast<int64_t>(e->timestamp) - offset;
        if (signedTime < 0 || !stream.onGrid(static_cast<uint64_t>(signedTime))) {
            fail(falseCount, where() + ": no event of the stream has this time");
            continue;
        }
        const auto time = static_cast<uint64_t>(signedTime);
        size_t index = 0;
        size_t count = 0;
        if (!stream.placeOf(time, *e, index, count)) {
            fail(falseCount, where() + ": not an event of its time");
            continue;
        }
        // Order is compared on the pair (time, place within the time). A rejected event leaves
        // last unchanged, so the next event is still measured against the last accepted one.
        if (hasLast && (time < last || (time == last && index <= lastIndex))) {
            fail(stepBackCount, where() + ": at or before the event delivered before it (stream time " +
                                    std::to_string(last) + ")");
            continue;
        }
        if (hasLast) {
            if (time == last) {
                // Counts the events of the same time between the two places: index 3 after index 0
                // misses 2.
                missedCount += index - lastIndex - 1;
            } else {
                // Adds the rest of the last time's events, every event of the times strictly
                // between, and the events before this one in its own time. With last at time 10,
                // index 0 of 3, period 1 and time 11 holding 2, index 1 at time 12 gives 2 + 2 + 1
                // = 5.
                missedCount += (lastCount - lastIndex - 1) + stream.countBetween(last + 1, time) + index;
            }
        } else {
            first = time;
        }
        hasLast = true;
        last = time;
        lastIndex = index;
        lastCount = count;
    }
}

} // namespace quelnor::test
