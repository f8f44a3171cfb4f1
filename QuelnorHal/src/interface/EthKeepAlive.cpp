/*
 * Runs the online-check worker. Each pass asks the shared control channel for the keep-alive
 * register, lets the session guard act on an answered read, then updates online and the count of
 * consecutive failures. The worker then waits one period, or less if stop or wakeUp ends the wait.
 * stopping ends the loop, whether stop sets it or the worker sets it itself when the session is
 * lost or too many checks fail in a row, so start must run again to resume checking.
 */
#include "interface/EthKeepAlive.h"

#include <chrono>
#include <exception>
#include <utility>

#include "Protocol/QuelnorGigEVision.h"
#include "QuelnorBase/Logger.h"
#include "QuelnorHal/interface/EthCameraProtocol.h"
#include "QuelnorHal/interface/EthInterface.h"
#include "interface/EthControlChannel.h"

namespace quelnor {

namespace {

// The keep-alive read uses the same fixed-interval resend and timeout as register requests.
constexpr EthControlChannel::RetryPolicy KEEP_ALIVE_RETRY{EthInterface::CONTROL_RETRY_MS,
                                                          EthInterface::CONTROL_RETRY_MS,
                                                          EthInterface::CONTROL_TIMEOUT_MS};

} // namespace

EthKeepAlive::EthKeepAlive(EthControlChannel& channel, std::function<bool(int64_t, int64_t)> recent,
                           std::function<Guard()> sessionGuard)
    : control(channel), recentStream(std::move(recent)), guard(std::move(sessionGuard)) {}

EthKeepAlive::~EthKeepAlive() { stop(); }

// A worker that ended on its own is joined before a new one starts. stopping is cleared under
// wakeMutex, like every other change to the wait's condition.
void EthKeepAlive::start() {
    if (worker.joinable()) {
        worker.join();
    }
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        stopping.store(false);
    }
    worker = std::thread([this] { loop(); });
}

// stopping is set under wakeMutex, so a worker between its predicate check and its wait cannot
// miss the notify.
void EthKeepAlive::stop() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        stopping.store(true);
    }
    wake.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

void EthKeepAlive::wakeUp() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        wakeRequested = true;
    }
    wake.notify_all();
}

void EthKeepAlive::loop() {
    while (!stopping.load()) {
        bool answered = false;
        Liveness liveness = check(answered);
        // The guard runs only when the camera answered the read itself. An online result inferred
        // from recent traffic never triggers it.
        if (answered && guard) {
            const Guard session = guard();
            // A lost session marks the camera offline at once, without waiting for the failure
            // count.
            if (session == Guard::Lost) {
                std::lock_guard<std::mutex> lock(onlineMutex);
                online.store(false);
                stopping.store(true);
                break;
            }
            // A restart not yet set up again turns the answered check into a failure.
            if (session == Guard::Retry) {
                liveness = Liveness::Offline;
            }
        }
        if (liveness != Liveness::Unknown) {
            std::lock_guard<std::mutex> lock(onlineMutex);
            if (liveness == Liveness::Online) {
                consecutiveFailures.store(0);
                online.store(true);
            } else {
                // fetch_add returns the previous count, so adding 1 gives this failure's number in
                // the current run of failures.
                const int failures = consecutiveFailures.fetch_add(1) + 1;
                if (failures >= OFFLINE_AFTER_FAILURES) {
                    online.store(false);
                    QN_WARN("Camera %s marked as offline after %d consecutive failures",
                            control.cameraIp().c_str(), failures);
                    stopping.store(true);
                }
            }
        }
        std::unique_lock<std::mutex> lock(wakeMutex);
        wake.wait_for(lock, std::chrono::milliseconds(PERIOD_MS),
                      [this] { return stopping.load() || wakeRequested; });
        // Clearing the request after each wait makes one wakeUp shorten only one pause.
        wakeRequested = false;
    }
}

EthKeepAlive::Liveness EthKeepAlive::check(bool& answered) {
    answered = false;
    try {
        uint32_t value = 0;
        EthControlChannel::Result result = EthControlChannel::Result::NoReply;
        // tryExchange waits at most LOCK_WAIT_MS for the control socket. ran is false when another
        // exchange keeps the socket busy.
        const bool ran = control.tryExchange(
            std::chrono::milliseconds(LOCK_WAIT_MS),
            GvcpPacket::buildReadRegCmd(EthCameraProtocol::KEEP_ALIVE_REGISTER, control.nextRequestId()),
            KEEP_ALIVE_RETRY,
            [&value](const uint8_t* data, int length) { return GvcpPacket::parseReadRegAck(data, length, value); },
            result);
        if (!ran) {
            // Another exchange holds the socket (a write being resent, a firmware chunk): the replies it
            // heard, or the stream, tell that the camera is there. Without them nothing is known yet;
            // that exchange ends within its own bound and the next check asks again.
            const int64_t now = EthControlChannel::steadyClockMs();
            return control.hasRecentReply(now, STREAM_RECENT_WINDOW_MS) || recentStream(now, STREAM_RECENT_WINDOW_MS)
                       ? Liveness::Online
                       : Liveness::Unknown;
        }
        if (result == EthControlChannel::Result::Accepted) {
            answered = true;
            return Liveness::Online;
        }
        if (result == EthControlChannel::Result::Rejected) {
            QN_WARN("Failed to read register 0x0088");
        }
    } catch (const std::exception& e) {
        // An exception falls through to the stream check below, like a failed read.
        QN_ERROR("Error checking device online status: %s", e.what());
    }
    // A camera busy streaming may be slow to answer: recent stream data also counts as online.
    return recentStream(EthControlChannel::steadyClockMs(), STREAM_RECENT_WINDOW_MS) ? Liveness::Online
                                                                                      : Liveness::Offline;
}

} // namespace quelnor
