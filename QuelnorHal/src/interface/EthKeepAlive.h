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
//
// Threads: start and stop from the thread that switches the stream (one at a time); isOnline from any
// thread, never blocking. The worker shares the control channel with the caller's thread.
class EthKeepAlive {
public:
    static constexpr int PERIOD_MS = EthInterface::ONLINE_CHECK_PERIOD_MS;
    static constexpr int64_t STREAM_RECENT_WINDOW_MS = EthInterface::STREAM_RECENT_WINDOW_MS;
    static constexpr int OFFLINE_AFTER_FAILURES = EthInterface::OFFLINE_AFTER_FAILURES;
    static constexpr int LOCK_WAIT_MS = EthInterface::KEEP_ALIVE_LOCK_WAIT_MS;

    // recentStream(nowMs, windowMs): whether stream data came within the window (while the stream is on).
    EthKeepAlive(EthControlChannel& control, std::function<bool(int64_t, int64_t)> recentStream);
    ~EthKeepAlive();
    EthKeepAlive(const EthKeepAlive&) = delete;
    EthKeepAlive& operator=(const EthKeepAlive&) = delete;

    // Starts the worker (a worker that ended on its own is joined first).
    void start();
    // Ends the worker and joins it.
    void stop();
    bool isOnline() const { return online.load(); }

private:
    enum class Liveness {
        Online,
        Offline,
        Unknown, // the control socket stayed busy and nothing recent was heard: counts neither way
    };

    void loop();
    Liveness check();

    EthControlChannel& control;
    std::function<bool(int64_t, int64_t)> recentStream;
    std::thread worker;
    std::atomic<bool> online{true};
    std::atomic<int> consecutiveFailures{0};
    std::atomic<bool> stopping{false};
    std::mutex onlineMutex; // held while the worker updates online and consecutiveFailures
    std::mutex wakeMutex;   // the pause between checks ends early on stop
    std::condition_variable wake;
};

} // namespace quelnor
