#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Protocol/QuelnorGigEVision.h"
#include "QuelnorBase/Logger.h"
#include "QuelnorHal/interface/EthHandle.h"
#include "interface/ExchangeClock.h"

namespace quelnor {

// The control socket of an Ethernet camera and its request/reply exchanges.
//
// An exchange is one request and its reply: one exchange at a time holds the channel's turn, every
// request carries a new request id, and replies whose code or id do not match the request are
// discarded until the time-out. A request without a reply is sent again, the same datagram with the
// same id, so a reply to any try of the exchange is taken; the camera answers a repeated id from its
// stored reply without acting twice. Only the camera's control port is heard.
//
// Threads: the caller's (registers, stream switch, maintenance) and the keep-alive worker; the turn
// keeps them apart, and a reply reaches the thread whose request it answers.
class EthControlChannel {
public:
    enum class Result {
        Accepted, // the matching reply passed the check
        Rejected, // the matching reply failed the check
        NoReply,  // nothing matching before the time-out
        SendFailed,
    };

    // Resends come firstRetryMs after the first send, each interval doubling up to maxRetryMs, until
    // budgetMs after the first send.
    struct RetryPolicy {
        int firstRetryMs;
        int maxRetryMs;
        int budgetMs;
    };

    // Opens the control socket on localIp (any port) towards the camera's control port.
    EthControlChannel(const std::string& localIp, const std::string& cameraIp);
    EthControlChannel(const EthControlChannel&) = delete;
    EthControlChannel& operator=(const EthControlChannel&) = delete;

    bool isInitialized() const { return handle && handle->isInitialized(); }
    uint64_t getRefusedDatagrams() const { return handle ? handle->getRefusedDatagrams() : 0; }
    void resetRefusedDatagrams() {
        if (handle) {
            handle->resetRefusedDatagrams();
        }
    }

    uint16_t nextRequestId();
    // The camera's address, for log lines; empty when the socket could not be made.
    std::string cameraIp() const { return handle ? handle->getServerIp() : std::string(); }

    // Sends request and waits for the reply whose code is the request's code + 1 and whose id is the
    // request's id, resending it by the policy; other datagrams are discarded. accept judges the
    // matching reply. Holds the turn for the whole exchange. sends: how many times the request went out.
    template <typename Accept>
    Result exchange(const std::vector<uint8_t>& request, const RetryPolicy& policy, Accept&& accept,
                    int* sends = nullptr);
    // As exchange, taking the turn only if it comes within `wait`; false (nothing sent) when it did not.
    // Only an accepted reply counts as a recent reply here.
    template <typename Accept>
    bool tryExchange(std::chrono::milliseconds wait, const std::vector<uint8_t>& request, const RetryPolicy& policy,
                     Accept&& accept, Result& result);

    // The exchange itself, on any socket (force IP uses a broadcast socket of its own).
    template <typename Accept>
    static Result runExchange(EthHandle& handle, const std::vector<uint8_t>& request, const RetryPolicy& policy,
                              Accept&& accept, int* sends = nullptr);

    // One register written or read (the register policy); no message.
    Result writeRegister(uint32_t address, uint32_t value, const RetryPolicy& policy);
    Result readRegister(uint32_t address, uint32_t& value, const RetryPolicy& policy);

    // Whether a reply matched an exchange within windowMs before nowMs (steady-clock milliseconds).
    bool hasRecentReply(int64_t nowMs, int64_t windowMs) const;

    static int64_t steadyClockMs();

private:
    // The turn, held for one whole exchange: a flag under a mutex, so that the keep-alive can wait
    // for it with a bound (a condition variable, which the thread checkers understand).
    class Turn {
    public:
        explicit Turn(EthControlChannel& owner);
        // Waits at most `wait` for the turn; held() tells whether it came.
        Turn(EthControlChannel& owner, std::chrono::milliseconds wait);
        ~Turn() { release(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        bool held() const { return taken; }
        void release();

    private:
        EthControlChannel& self;
        bool taken = false;
    };

    template <typename Accept>
    Result exchangeHeld(const std::vector<uint8_t>& request, const RetryPolicy& policy, Accept&& accept, int* sends);

    std::unique_ptr<EthHandle> handle;
    std::mutex turnMutex;
    std::condition_variable turnFreed;
    bool busy = false;
    std::atomic<uint16_t> requestCounter{0};
    // Steady-clock ms of the last reply that matched an exchange (0: none yet).
    std::atomic<int64_t> lastReplyMs{0};
};

template <typename Accept>
EthControlChannel::Result EthControlChannel::runExchange(EthHandle& handle, const std::vector<uint8_t>& request,
                                                         const RetryPolicy& policy, Accept&& accept, int* sends) {
    uint16_t code = 0;
    uint16_t requestId = 0;
    GvcpPacket::readCommandHeader(request, code, requestId);
    const uint16_t ackCode = static_cast<uint16_t>(code + 1);
    ExchangeClock& clock = ExchangeClock::current();
    const auto send = [&] {
        if (sends != nullptr) {
            ++*sends;
        }
        if (!handle.sendData(request.data(), static_cast<int>(request.size()))) {
            return false;
        }
        clock.sent(handle);
        return true;
    };
    if (!send()) {
        return Result::SendFailed;
    }
    const auto started = clock.now();
    auto deadline = started + std::chrono::milliseconds(policy.budgetMs);
    int interval = policy.firstRetryMs;
    // Resends follow the schedule from the first send, not from when this thread woke: a loaded host
    // waking late still makes every planned send, so the number of tries does not depend on load.
    auto resendAt = started + std::chrono::milliseconds(interval);
    uint8_t buffer[EthHandle::MAX_DATAGRAM_SIZE];
    for (;;) {
        int length = 0;
        if (clock.receive(handle, buffer, length, std::min(resendAt, deadline))) {
            GvcpPacket::AckHeader header;
            // Every try carries the same id, so a late reply to an earlier try is as good as any.
            if (GvcpPacket::readAckHeader(buffer, length, header) && header.acknowledge == ackCode &&
                header.ackId == requestId) {
                return accept(static_cast<const uint8_t*>(buffer), length) ? Result::Accepted : Result::Rejected;
            }
            // A late reply to an earlier exchange, or something else: not ours.
            QN_DEBUG("Discarded a reply of %d bytes while waiting for acknowledge 0x%04x id %u", length, ackCode,
                     requestId);
        }
        const auto now = clock.now();
        const auto plannedDeadline = started + std::chrono::milliseconds(policy.budgetMs);
        if (resendAt < plannedDeadline && now >= resendAt) {
            // A failed resend is not the end: the first try may still be answered.
            send();
            interval = std::min(interval * 2, policy.maxRetryMs);
            resendAt += std::chrono::milliseconds(interval);
            // A send owed from before the deadline but made after it still gets one short wait.
            deadline = std::max(deadline, now + std::chrono::milliseconds(policy.firstRetryMs));
            continue;
        }
        if (now >= deadline) {
            return Result::NoReply;
        }
    }
}

template <typename Accept>
EthControlChannel::Result EthControlChannel::exchangeHeld(const std::vector<uint8_t>& request,
                                                          const RetryPolicy& policy, Accept&& accept, int* sends) {
    if (!handle) {
        return Result::SendFailed;
    }
    const Result result = runExchange(*handle, request, policy, std::forward<Accept>(accept), sends);
    if (result == Result::Accepted || result == Result::Rejected) {
        lastReplyMs.store(steadyClockMs());
    }
    return result;
}

template <typename Accept>
EthControlChannel::Result EthControlChannel::exchange(const std::vector<uint8_t>& request, const RetryPolicy& policy,
                                                      Accept&& accept, int* sends) {
    Turn turn(*this);
    return exchangeHeld(request, policy, std::forward<Accept>(accept), sends);
}

template <typename Accept>
bool EthControlChannel::tryExchange(std::chrono::milliseconds wait, const std::vector<uint8_t>& request,
                                    const RetryPolicy& policy, Accept&& accept, Result& result) {
    Turn turn(*this, wait);
    if (!turn.held()) {
        return false;
    }
    result = handle ? runExchange(*handle, request, policy, std::forward<Accept>(accept)) : Result::SendFailed;
    if (result == Result::Accepted) {
        lastReplyMs.store(steadyClockMs());
    }
    return true;
}

} // namespace quelnor
