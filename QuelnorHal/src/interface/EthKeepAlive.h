#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "QuelnorHal/interface/EthInterface.h"

namespace quelnor {

class EthControlChannel;

// The online check of an Ethernet camera: while the stream is on, a worker reads the keep-alive
// register once a second. A camera that answers, or whose stream data is recent, is online; five
// failed checks in a row mark it offline for good (until the worker runs anew) and end the worker.
// After each answered read the session guard looks at the camera's session (is it still ours, did the
// camera restart): a session lost to another host marks the camera offline at once; a restarted camera
// that could not be set up again yet counts as a failed check, so one that cannot be taken back is
// reported offline like a lost one.
//
// Threads: start and stop from the thread that switches the stream (one at a time); isOnline from any
// thread, never blocking. The worker shares the control channel with the caller's thread.
class EthKeepAlive {
public:
    static constexpr int PERIOD_MS = EthInterface::ONLINE_CHECK_PERIOD_MS;
    static constexpr int64_t STREAM_RECENT_WINDOW_MS = EthInterface::STREAM_RECENT_WINDOW_MS;
    static constexpr int OFFLINE_AFTER_FAILURES = EthInterface::OFFLINE_AFTER_FAILURES;
    static constexpr int LOCK_WAIT_MS = EthInterface::KEEP_ALIVE_LOCK_WAIT_MS;

    enum class Guard {
        Held,  // the session is this host's (again)
        Lost,  // another host controls the camera: offline now
        Retry, // the camera restarted and is not set up again yet: a failed check
    };

    // recentStream(nowMs, windowMs): whether stream data came within the window (while the stream is on).
    // guard: the session check, run on the worker after an answered read (may be empty).
    EthKeepAlive(EthControlChannel& control, std::function<bool(int64_t, int64_t)> recentStream,
                 std::function<Guard()> guard = {});
    ~EthKeepAlive();
    EthKeepAlive(const EthKeepAlive&) = delete;
    EthKeepAlive& operator=(const EthKeepAlive&) = delete;

    // Starts the worker (a worker that ended on its own is joined first).
    void start();
    // Ends the worker and joins it.
    void stop();
    bool isOnline() const { return online.load(); }
    // The next check comes now instead of at the end of the pause. Any thread.
    void wakeUp();

private:
    enum class Liveness {
        Online,
        Offline,
        Unknown, // the control socket stayed busy and nothing recent was heard: counts neither way
    };

    void loop();
    // answered: the camera answered the keep-alive read itself.
    Liveness check(bool& answered);

    EthControlChannel& control;
    std::function<bool(int64_t, int64_t)> recentStream;
    std::function<Guard()> guard;
    std::thread worker;
    std::atomic<bool> online{true};
    std::atomic<int> consecutiveFailures{0};
    std::atomic<bool> stopping{false};
    std::mutex onlineMutex; // held while the worker updates online and consecutiveFailures
    std::mutex wakeMutex;   // the pause between checks ends early on stop or wakeUp
    std::condition_variable wake;
    bool wakeRequested = false; // under wakeMutex
};

} // namespace quelnor
