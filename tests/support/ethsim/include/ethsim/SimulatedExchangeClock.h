#pragma once

// SimulatedExchangeClock: simulated time for the control exchanges of every EthInterface of the test
// process, for tests of what an exchange sends, resends and accepts. Link `quelnor_ethsim`.
//
//   EthCameraSim camera(config);
//   SimulatedExchangeClock clock;   // before the interfaces, destroyed after them
//   clock.watch(camera);
//   camera.start();
//   auto eth = EthInterface::createEthInterface(camera.description("127.0.0.1"));
//   camera.addReplyFault(ReplyFault(ReplyFault::Kind::Silence, 0x0080, 0x504u, 2));
//   eth->tryReadRegister(0x504, value);   // answered at its third try, 40 ms into simulated time
//
// Simulated time passes only while nothing is left to happen: when an exchange waits for a reply, none
// is waiting to be read, and the watched camera has dealt with every datagram the exchanges sent (a
// camera that is not answering is not waited for), time jumps to the end of that wait, or to the
// camera's next Late reply if that comes first. So the camera's reply to a try is always heard before
// the try is given up, and a try is sent again only where its request or reply was lost, however late
// the machine runs the test's threads: on a virtual machine whose processors stop for tens of
// milliseconds, the outcome of a real-time exchange of 100 ms would depend on that.
//
// The exchanges must send only to the watched camera (or to no camera at all, when none is watched).
// The camera must outlive the clock. One clock at a time; any thread may run the exchanges.
#include <chrono>
#include <memory>

namespace quelnor::test {

class EthCameraSim;

class SimulatedExchangeClock {
public:
    SimulatedExchangeClock();
    ~SimulatedExchangeClock();
    SimulatedExchangeClock(const SimulatedExchangeClock&) = delete;
    SimulatedExchangeClock& operator=(const SimulatedExchangeClock&) = delete;

    // The camera the exchanges talk to; its Late replies fall due by this clock from now on.
    void watch(EthCameraSim& camera);
    // Simulated time passed since construction, and the simulated time itself.
    std::chrono::milliseconds elapsed() const;
    std::chrono::steady_clock::time_point now() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace quelnor::test
