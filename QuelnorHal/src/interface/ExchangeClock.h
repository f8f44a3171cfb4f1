#pragma once

#include <chrono>
#include <cstdint>

namespace quelnor {

class EthHandle;

// Where the control exchanges of every EthInterface read the time and wait for their replies: the
// steady clock and the control socket. A test of the resend logic installs a clock of its own, which
// decides when time passes, so that the outcome of an exchange does not depend on when the machine
// runs the test's threads.
class ExchangeClock {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~ExchangeClock() = default;

    virtual Clock::time_point now() = 0;
    // Waits for one datagram on handle until `until` has come: true with it in buffer
    // (EthHandle::MAX_DATAGRAM_SIZE bytes) and its size in length.
    virtual bool receive(EthHandle& handle, uint8_t* buffer, int& length, Clock::time_point until) = 0;
    // Told of every datagram an exchange sent through handle.
    virtual void sent(const EthHandle& handle) = 0;

    // The installed clock, or the system's. Any thread; one atomic load.
    static ExchangeClock& current();
    // Tests only: puts clock in place of the system's (nullptr: back to it). The caller keeps it alive
    // and installs or removes it while no exchange runs.
    static void install(ExchangeClock* clock);
};

} // namespace quelnor
