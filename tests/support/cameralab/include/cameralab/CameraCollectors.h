#pragma once

// Collectors for what a camera hands to its callbacks and batches, safe to fill on the camera's
// threads and read on the test's. Include "cameralab/CameraCollectors.h".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "QuelnorBase/Event2D.h"
#include "QuelnorBase/EventTriggerIn.h"
#include "QuelnorBase/QnStatisticInfo.h"
#include "QuelnorDriver/camera/DvsCamera.h"
#include "evt3/SelfCheckingStream.h"

namespace quelnor::test {

// Generous: the sanitizer builds on a loaded machine are slow.
constexpr auto CAMERA_PATIENCE = std::chrono::seconds(60);

// Waits on a condition of shared state that a camera thread changes.
class Signal {
public:
    // Notifies under the lock, so a waiter that returns may destroy the signal at once.
    template <typename Change>
    void update(Change&& change) {
        std::lock_guard<std::mutex> guard(lock);
        change();
        changed.notify_all();
    }
    // True when the condition (evaluated under the lock) held before the time-out.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = CAMERA_PATIENCE) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout, condition);
    }
    std::mutex lock;

private:
    std::condition_variable changed;
};

// Every event and trigger a camera's callbacks delivered, in order.
class EventCollector {
public:
    DvsCamera::EventsCallback eventsCallback() {
        return [this](Event2D* first, Event2D* last) {
            signal.update([&] {
                events.insert(events.end(), first, last);
                ++blocks;
            });
        };
    }
    DvsCamera::TriggerInCallback triggerCallback() {
        return [this](EventTriggerIn trigger) { signal.update([&] { triggers.push_back(trigger); }); };
    }
    bool waitForEvents(size_t count) {
        return signal.waitFor([&] { return events.size() >= count; });
    }
    std::vector<Event2D> takeEvents() {
        std::lock_guard<std::mutex> guard(signal.lock);
        return events;
    }
    std::vector<EventTriggerIn> takeTriggers() {
        std::lock_guard<std::mutex> guard(signal.lock);
        return triggers;
    }
    size_t eventCount() {
        std::lock_guard<std::mutex> guard(signal.lock);
        return events.size();
    }

private:
    Signal signal;
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
    uint64_t blocks = 0;
};

// The statistics reports of a camera and their sums.
class StatisticCollector {
public:
    DvsCamera::StatisticInfoCallback callback() {
        return [this](QnStatisticInfo info) {
            signal.update([&] {
                reports.push_back(info);
                bytes += info.dataBandwidth;
                events += info.eventCount;
            });
        };
    }
    // Waits until the reports add up to at least these figures.
    bool waitForTotals(uint64_t totalBytes, uint64_t totalEvents) {
        return signal.waitFor([&] { return bytes >= totalBytes && events >= totalEvents; });
    }
    bool waitForReports(size_t count) {
        return signal.waitFor([&] { return reports.size() >= count; });
    }
    std::vector<QnStatisticInfo> takeReports() {
        std::lock_guard<std::mutex> guard(signal.lock);
        return reports;
    }
    uint64_t totalBytes() {
        std::lock_guard<std::mutex> guard(signal.lock);
        return bytes;
    }
    uint64_t totalEvents() {
        std::lock_guard<std::mutex> guard(signal.lock);
        return events;
    }

private:
    Signal signal;
    std::vector<QnStatisticInfo> reports;
    uint64_t bytes = 0;
    uint64_t events = 0;
};

// Checks what a camera's event callback delivers against a SelfCheckingStream as it comes, without
// keeping the events (a long stream at a high rate costs nothing to collect).
class SelfCheckingCollector {
public:
    explicit SelfCheckingCollector(SelfCheckingStream::Config config, int64_t timeOffset = 0)
        : checker(config, timeOffset) {}
    DvsCamera::EventsCallback eventsCallback() {
        return [this](Event2D* first, Event2D* last) { signal.update([&] { checker.check(first, last); }); };
    }
    bool waitForDelivered(uint64_t count) {
        return signal.waitFor([&] { return checker.delivered() >= count; });
    }
    // A copy of the checker's state, to read its counts and first error.
    SelfCheckingChecker snapshot() {
        std::lock_guard<std::mutex> guard(signal.lock);
        return checker;
    }
    void newSession(SelfCheckingStream::Config config, int64_t timeOffset = 0) {
        signal.update([&] { checker.newSession(config, timeOffset); });
    }

private:
    Signal signal;
    SelfCheckingChecker checker;
};

// Checks what a camera's event callback delivers against the sessions of its stream, one after the
// other (a camera that restarts, a stream switched on again: each session a SelfCheckingStream of its
// own, made by `configOf(n)`, delivered at the time offset its config gives). The collector moves on
// to session n + 1 at the first event that is not one of session n's but is one of session n + 1's,
// and notes when that event came. An event of neither is a false event of session n; an event of an
// earlier session after the move is one too.
class SessionCheckingCollector {
public:
    using Clock = std::chrono::steady_clock;
    using ConfigOf = std::function<SelfCheckingStream::Config(uint32_t session)>;

    explicit SessionCheckingCollector(ConfigOf configOf, uint32_t firstSession = 0)
        : configs(std::move(configOf)), current(firstSession) {
        sessions.emplace(current, Session{checkerOf(current), std::nullopt});
    }
    DvsCamera::EventsCallback eventsCallback() {
        return [this](Event2D* first, Event2D* last) {
            const auto now = Clock::now();
            signal.update([&] {
                for (Event2D* e = first; e != last; ++e) {
                    check(*e, now);
                }
            });
        };
    }
    // Waits until session n has delivered at least `count` events.
    bool waitFor(uint32_t session, uint64_t count) {
        return signal.waitFor([&] {
            auto it = sessions.find(session);
            return it != sessions.end() && it->second.checker.delivered() >= count;
        });
    }
    // A copy of session n's checker (an empty one before it began).
    SelfCheckingChecker session(uint32_t n) {
        std::lock_guard<std::mutex> guard(signal.lock);
        auto it = sessions.find(n);
        return it != sessions.end() ? it->second.checker : checkerOf(n);
    }
    // When session n's first event came (its first for the first session).
    std::optional<Clock::time_point> firstDeliveredAt(uint32_t n) {
        std::lock_guard<std::mutex> guard(signal.lock);
        auto it = sessions.find(n);
        return it != sessions.end() ? it->second.firstAt : std::nullopt;
    }
    uint32_t currentSession() {
        std::lock_guard<std::mutex> guard(signal.lock);
        return current;
    }

private:
    struct Session {
        SelfCheckingChecker checker;
        std::optional<Clock::time_point> firstAt;
    };

    SelfCheckingChecker checkerOf(uint32_t n) const {
        const SelfCheckingStream::Config config = configs(n);
        return SelfCheckingChecker(config, SelfCheckingStream(config).decodedTimeOffset());
    }

    void check(const Event2D& e, Clock::time_point now) {
        Session& here = sessions.at(current);
        if (!here.checker.isOwn(e)) {
            SelfCheckingChecker next = checkerOf(current + 1);
            if (next.isOwn(e)) {
                ++current;
                Session& moved = sessions.emplace(current, Session{std::move(next), now}).first->second;
                moved.checker.check(&e, &e + 1);
                return;
            }
        }
        if (!here.firstAt) {
            here.firstAt = now;
        }
        here.checker.check(&e, &e + 1);
    }

    ConfigOf configs;
    Signal signal;
    uint32_t current;
    std::map<uint32_t, Session> sessions;
};

// Polls a condition without a signal to wait on (for state the library changes on its own threads).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = CAMERA_PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace quelnor::test
