#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "QuelnorBase/Event2D.h"
#include "QuelnorBase/EventTriggerIn.h"
#include "QuelnorBase/ObjectPool.h"
#include "QuelnorHal/EventStream/Decoder.h"
#include "QuelnorHal/EventStream/Evt3Raw.h"

namespace quelnor {

class Evt3EventWriter;
namespace evt3 {
struct TimedStretch;
}

// Decodes EVT3 words into Event2D blocks of up to 320 events and EventTriggerIn values.
// A word group cut off at the end of a buffer is kept and completed by the next decode() call.
// Not thread-safe except for the counters and setCustomTriggerIn (see Decoder).
//
// After notifyGap() the decoder resynchronises: the word group cut off by the previous buffer and
// the vector base are dropped, the row is deselected, and nothing is delivered as it comes until the
// stream after the gap has given an accepted TIME_HIGH, a TIME_LOW after it and a row word (ADDR_Y).
// Words met meanwhile still update the stored payloads (a VECT_BASE_X after the gap is valid, and its
// groups move it on as usual). The first TIME_HIGH after a gap may jump forward without the usual
// limit, since the hole may have held any amount of time, but never back.
//
// What comes between a gap and the first TIME_HIGH after it is not lost for that: those words are
// held, and their events and triggers delivered once the stream has proved the high part of their
// time. The rule rests on one property of a camera's stream, the one the time words exist for: its
// time never goes back, and it changes its high part (bits 12 and up) only by a TIME_HIGH word. So
//   - the words from a gap to the next gap or to the first TIME_HIGH (a stretch) all lie in one step
//     of 4096 us, whose high part h is unknown, and their TIME_LOWs do not fall;
//   - a stretch's first low f and last low g place it against what is known around it: at or after
//     the time T before the first gap (h * 4096 + f >= T), at or after the stretch before it
//     (h * 4096 + f >= h' * 4096 + g'), and no later than the first TIME_HIGH after the last gap,
//     H, and the first TIME_LOW l after H within H's step (h * 4096 + g <= H * 4096 + l; h <= H
//     when the stream gave no such TIME_LOW);
//   - chained, these bound each stretch's h from below (from T on: + 1 where a stretch begins below
//     the low where the one before ended) and from above (from H back: - 1 where a stretch ends above
//     the low where the one after begins, or above l). Every h between the two bounds fits all that
//     the stream said, so a stretch is timed exactly when its two bounds meet, and dropped otherwise.
// This holds whether or not a TIME_HIGH was lost in a hole, however long the holes were, and with
// TIME_HIGH words repeated within their step (the first one after a gap may well be such a repeat:
// then the stretches before it may lie in its own step, and only their lows against l tell). A
// stretch is timed from its own first TIME_LOW and row word on, like a stream that starts there; its
// lows that fall, bounds that cross, or a first TIME_HIGH below T show a stream that is not what the
// rule rests on, and then every held word is dropped. Nothing is held when the time before the gap
// was not known (no TIME_HIGH and TIME_LOW since the start or a reset). So no event is delivered at a
// time the camera did not give it, the time delivered never goes back, and a lost datagram costs
// little more than its own events. The decision waits at most until that TIME_LOW l (or the
// TIME_HIGH after H, or the next gap); the words are held meanwhile, up to MAX_HELD_WORDS (beyond,
// what was held until then is dropped and holding goes on), and the stretches that are timed are
// delivered at the decision, before anything after them.
//
// A TIME_HIGH too far ahead of the time is refused as corrupt. A camera sends TIME_HIGH words all
// the time, so when TIME_JUMP_CONFIRM_WORDS refused ones in succession each lead on from the one
// before (not below it, not too far ahead of it) the stream lost time without a gap being reported:
// the last of them is taken and the jump logged. A TIME_HIGH repeating the high part of the time
// does not break such a series; one that moves the time does. A TIME_HIGH below the time is always
// refused. The same holds for decodeTimeStamp and preprocessEventData with their longer limit.
//
// On x86-64 processors with AVX-512 (BW and VBMI2) the word loop builds the events of a run of row,
// time and column words with those instructions, picked once per process; elsewhere it uses SSE2
// or plain code. The output is the same either way. Setting QUELNOR_EVT3_NO_AVX512=1 in the
// environment before the first decode keeps the AVX-512 path off.
class EVT3Decoder : public Decoder {
public:
    static constexpr size_t BLOCK_SIZE = 320;
    static constexpr size_t POOL_BLOCKS = 3;
    static constexpr size_t MAX_GROUP_WORDS = 4;
    // Custom triggers pending at once at most; more are refused with a warning. A mark lies about one
    // exposure after its edge, so at a trigger rate of N exposures per mark delay, N are pending.
    static constexpr size_t CUSTOM_TRIGGER_SLOTS = 16;
    // Refused forward TIME_HIGH words in succession, leading on from one another, that make a time
    // jump taken (the last of them): about 8 ms of a camera's stream.
    static constexpr uint8_t TIME_JUMP_CONFIRM_WORDS = 3;
    // Words held after gaps until the stream proves their time (2 MiB, more than the 4096 us to the
    // next TIME_HIGH at any camera's rate).
    static constexpr size_t MAX_HELD_WORDS = size_t(1) << 20;
    // Held stretches at most (a gap each).
    static constexpr size_t MAX_HELD_STRETCHES = 4096;
    // StreamState::resyncLowAfter while no TIME_LOW followed the first TIME_HIGH after the gap.
    static constexpr uint16_t NO_LOW_AFTER_HIGH = 0xFFFF;

    // Where the resynchronisation after a gap stands (StreamState::resyncPhase).
    enum ResyncPhase : uint8_t {
        RESYNC_NONE = 0,    // nothing held
        RESYNC_HOLDING = 1, // holding the words after the gap(s), waiting for a TIME_HIGH
        RESYNC_DECIDING = 2, // the TIME_HIGH came (resyncHigh), waiting for the TIME_LOW after it
        RESYNC_DUE = 3,     // what is held is to be decided and replayed before the next word
    };

    // The last payload stored per word type (index = type).
    struct EVT3DecoderStatus {
        std::array<uint16_t, 16> lastPayload{};

        bool operator==(const EVT3DecoderStatus&) const = default;
    };

    // Everything a decode depends on between two decode() calls, apart from the counters, the
    // callbacks and a pending custom trigger. Saved at a point of a stream and given back with
    // setStreamState, the decode goes on exactly as a straight decode would from that point. The
    // decoder keeps its stream state in one of these, so nothing of it can be left out of a copy.
    // Copying one costs a few words, and the held words while a gap's words are held.
    struct StreamState {
        EVT3DecoderStatus status;
        bool rowSelected = false;
        bool rowWordIsY = false;
        bool vectorBaseValid = false;
        bool timeLowSeen = false;
        bool timeHighSeen = false;
        bool firstTimestampSet = false;
        uint64_t lastTimestamp = 0;
        uint64_t firstTimestamp = 0;
        // Start of a word group cut off by the previous buffer, and how many words it still lacks.
        std::array<uint16_t, MAX_GROUP_WORDS> carryWords{};
        uint8_t carryCount = 0;
        uint64_t missingWords = 0;
        // After a gap: what the stream must still give before events are delivered again (ResyncNeed bits).
        uint8_t resyncNeeds = 0;
        // A forward time jump not yet confirmed: how many refused TIME_HIGH words in succession led
        // on to `jumpCandidate`, refused while the high part of the time (bits 12 and up) was `jumpFrom`.
        uint8_t jumpWords = 0;
        uint64_t jumpCandidate = 0;
        uint64_t jumpFrom = 0;
        // Words held after gaps (see the class comment): the phase (ResyncPhase), the time before the
        // first gap, the time the first TIME_HIGH after the last gap gave and the first TIME_LOW
        // after it (NO_LOW_AFTER_HIGH: none yet), whether to hold again once decided (a gap came
        // after that TIME_HIGH), the held words, and where each stretch of them begins.
        uint8_t resyncPhase = RESYNC_NONE;
        uint64_t resyncFloor = 0;
        uint64_t resyncHigh = 0;
        uint16_t resyncLowAfter = NO_LOW_AFTER_HIGH;
        bool holdAfterDecision = false;
        std::vector<uint16_t> heldWords;
        std::vector<uint32_t> heldStretches;

        bool operator==(const StreamState&) const = default;

        // Calls visit(name, field) for every field, in declaration order (`state` const or not): what
        // saves, restores or compares a state field by field goes through here. A field added above
        // and not named here fails to compile.
        template <class State, class Visit>
        static void forEachField(State& state, Visit&& visit) {
            auto& [status, rowSelected, rowWordIsY, vectorBaseValid, timeLowSeen, timeHighSeen, firstTimestampSet,
                   lastTimestamp, firstTimestamp, carryWords, carryCount, missingWords, resyncNeeds, jumpWords,
                   jumpCandidate, jumpFrom, resyncPhase, resyncFloor, resyncHigh, resyncLowAfter, holdAfterDecision,
                   heldWords, heldStretches] = state;
            visit("status", status);
            visit("rowSelected", rowSelected);
            visit("rowWordIsY", rowWordIsY);
            visit("vectorBaseValid", vectorBaseValid);
            visit("timeLowSeen", timeLowSeen);
            visit("timeHighSeen", timeHighSeen);
            visit("firstTimestampSet", firstTimestampSet);
            visit("lastTimestamp", lastTimestamp);
            visit("firstTimestamp", firstTimestamp);
            visit("carryWords", carryWords);
            visit("carryCount", carryCount);
            visit("missingWords", missingWords);
            visit("resyncNeeds", resyncNeeds);
            visit("jumpWords", jumpWords);
            visit("jumpCandidate", jumpCandidate);
            visit("jumpFrom", jumpFrom);
            visit("resyncPhase", resyncPhase);
            visit("resyncFloor", resyncFloor);
            visit("resyncHigh", resyncHigh);
            visit("resyncLowAfter", resyncLowAfter);
            visit("holdAfterDecision", holdAfterDecision);
            visit("heldWords", heldWords);
            visit("heldStretches", heldStretches);
        }

        // The state as a decoder takes it: what cannot be (a carried group without its first word
        // or longer than a group, unknown resynchronisation needs or phase, a jump series already
        // confirmed, held words beyond the limits or stretches out of order) is dropped. Files and
        // callers may hand in anything.
        StreamState sanitised() const;
    };

    // What a decode of some words hands to the events callback, told without the events.
    struct EventCount {
        uint64_t events = 0;
        // Times of the first and the last event; 0 without events.
        uint64_t firstTime = 0;
        uint64_t lastTime = 0;
        // The latest time among the last events of the blocks the events callback is given (the
        // blocks end where a decode hands them over: full, before a trigger or a vector group that
        // may not fit, at the end of the call). 0 without events.
        uint64_t latestBlockEnd = 0;
    };

    EVT3Decoder(uint16_t width, uint16_t height);
    EVT3Decoder(const EVT3Decoder&) = delete;
    EVT3Decoder& operator=(const EVT3Decoder&) = delete;
    ~EVT3Decoder() override;

    uint32_t decode(void* first, void* last) override;
    uint32_t decode(std::vector<uint8_t>& buffer) override;
    // Decodes like decode(), with the same stream state, triggers, counters and anomaly warnings
    // after it, but only counts the events: neither events callback is called. A decode's
    // partly filled block must not be pending (never the case between decode() calls).
    EventCount countEvents(void* first, void* last);
    bool decodeTimeStamp(void* first, void* last) override;
    uint64_t getLastTimeStamp() override;
    void setLastTimeStamp(const uint64_t& timestamp) override;
    uint8_t getRawEventSizeBytes() const override;
    uint64_t getDecodeDataBandwidth() override;
    uint64_t getDecodeEventCount() override;
    // Adds a pending custom trigger (0 forgets every pending one). Each is reported once, in time order,
    // at the first TIME_LOW that reaches it; a time already pending is not added twice. Set from another
    // thread while decode() runs, the time is taken up within 64 words. Takes a lock: not for the word loop.
    void setCustomTriggerIn(uint64_t timestamp) override;
    // See the class comment. Decoding thread, between two decode calls; constant time.
    void notifyGap() override;
    // The stream state goes back to a new decoder's (reset()), and the decoder resynchronises as after
    // a gap, since a new stream may begin anywhere in the camera's words; counters, callbacks and
    // pending custom triggers stay. Decoding thread, between two decode calls; constant time.
    void notifyNewStream() override;

    // The word loop. Advances `current`; returns 0 when it reached `end`, or the number of words a
    // group cut off at `end` still lacks, with `current` left on the group's first word.
    int decodeTest(const Evt3Raw::RawEvent*& current, const Evt3Raw::RawEvent* end);
    // Follows time words and reports EXT_TRIGGER words only (appended to `triggers`, and to the
    // trigger callback when set). Returns the number of words scanned.
    uint32_t preprocessEventData(void* first, void* last, std::vector<EventTriggerIn>& triggers);

    EVT3DecoderStatus getDecodeStatus() const;
    // Also drops a group carried over from the previous buffer.
    void setDecodeStatus(EVT3DecoderStatus status);

    StreamState getStreamState() const;
    void setStreamState(const StreamState& state);

    void addEvent2Buffer(std::shared_ptr<std::vector<Event2D>> block);
    std::shared_ptr<std::vector<Event2D>> acquireDecodedEventsBuffer();
    uint64_t getFirstTimeStamp() const;
    void reset();

private:
    // Removes the earliest pending custom trigger when `now` has reached it.
    bool takeDueCustomTrigger(uint64_t now);
    friend class Evt3EventWriter;

    // What resynchronisation after a gap still waits for.
    enum ResyncNeed : uint8_t {
        NEED_TIME_HIGH = 1,
        NEED_TIME_LOW = 2, // after the TIME_HIGH
        NEED_ROW = 4,
    };

    // decode() and, with Count, countEvents(): the carried group, then the buffer.
    template <bool Count>
    void decodeRange(void* first, void* last);
    // Appends the words of a cut-off group to the carry.
    void carry(const Evt3Raw::RawEvent* first, const Evt3Raw::RawEvent* last);
    // The word loop, preceded by the resynchronisation after a gap while one is pending.
    template <bool Count>
    int decodeWords(const Evt3Raw::RawEvent*& current, const Evt3Raw::RawEvent* end);
    // Follows the words after a gap without delivering anything, until the stream has stated time and
    // row again (resyncNeeds 0), `end`, or the point where the held words are to be decided (phase
    // RESYNC_DUE, `current` on the word that makes it); same result as the word loop. Holds the words
    // it passes while holding.
    int resyncLoop(const Evt3Raw::RawEvent*& current, const Evt3Raw::RawEvent* end);
    // Appends words to the held ones, within MAX_HELD_WORDS.
    void holdWords(const Evt3Raw::RawEvent* first, const Evt3Raw::RawEvent* last);
    // Starts holding after a gap (when the time before it is known: otherwise nothing is held).
    void startHolding();
    void stopHolding();
    // Decides the held stretches, delivers those that are timed, and holds again or stops.
    template <bool Count>
    void replayHeld();
    template <bool FlipX, bool Count>
    int wordLoop(const Evt3Raw::RawEvent*& current, const Evt3Raw::RawEvent* end);
    // A TIME_HIGH through the time-base rule (Evt3TimeBase.h) outside the word loop's fast case:
    // takes a confirmed jump or counts the anomaly, with their warnings. True when the time moved.
    bool timeHighWord(uint16_t high, uint64_t limit);
    // The word loop's refused TIME_HIGH (its time state is in `stream`).
    void refuseTimeHigh(uint16_t high, uint64_t limit);
    // The scans' TIME_HIGH: takes a confirmed jump with its warning, counts no anomaly. True when
    // the time moved.
    bool scanTimeHigh(uint16_t high);
    // Logs a jump taken, at most once a second.
    void noteTimeJump(uint64_t from, uint64_t to);
    void noteAnomaly(uint64_t candidate);
    // Counts `count` events from `first` and hands them to the events callback.
    void deliverEvents(Event2D* first, size_t count);

    std::unique_ptr<Evt3EventWriter> writer;
    std::unique_ptr<ObjectPool<std::vector<Event2D>>> blockPool;
    uint64_t eventsThisCall = 0;
    // countEvents(): the tally of the call and the fill of the block a decode would be filling.
    EventCount tally;
    size_t tallyFill = 0;
    // replayHeld(): the stretches the rule timed.
    std::vector<evt3::TimedStretch> timedStretches;
    uint16_t height = 0;
    uint16_t width = 0;
    StreamState stream;
    uint64_t bytesCount = 0;
    uint64_t eventsCount = 0;
    std::mutex statsMutex;
    // The earliest pending custom trigger (0: none), read by the word loop without a lock; the pending
    // ones in time order under customTriggerMutex.
    std::atomic<uint64_t> customTriggerIn{0};
    std::mutex customTriggerMutex;
    std::array<uint64_t, CUSTOM_TRIGGER_SLOTS> customTriggers{};
    size_t customTriggerCount = 0;
    uint64_t anomalyCount = 0;
    std::chrono::steady_clock::time_point lastAnomalyWarning;
    // Jumps taken since the last jump warning, and its time (the first jump is told at once).
    uint64_t timeJumps = 0;
    bool timeJumpWarned = false;
    std::chrono::steady_clock::time_point lastTimeJumpWarning;
};

} // namespace quelnor
