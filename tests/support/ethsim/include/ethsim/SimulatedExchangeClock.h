#pragma once

// SimulatedExchangeClock: simulated time for the control exchanges of every EthInterface of the test
// process, for tests of what an exchange sends, resends and accepts. Link `quelnor_ethsim`.
//
//   SimulatedExchangeClock clock;   // before the cameras and interfaces, destroyed after them
//   EthCameraSim camera(config);
//   camera.start();
//   auto eth = EthInterface::createEthInterface(camera.description("127.0.0.1"));
//   camera.addReplyFault(ReplyFault(ReplyFault::Kind::Silence, 0x0080, 0x504u, 2));
//   eth->tryReadRegister(0x504, value);   // answered at its third try, 40 ms into simulated time
//
// Simulated time passes only while nothing is left to happen: when an exchange waits for a reply, none
// is waiting to be read, and every camera simulator that runs has dealt with every request the
// exchanges sent to its address (or by broadcast) since it started; time then jumps to the end of that
// wait, or to a camera's next Late reply if that comes first. Requests to an address where no camera
// runs are not waited for. So the camera's reply to a try is always heard before the try is given up,
// and a try is sent again only where its request or reply was lost, however late the machine runs the
// test's threads: on a virtual machine whose processors stop for tens of milliseconds, the outcome of
// a real-time exchange of 100 ms would depend on that.
//
// One clock at a time. Any thread may run the exchanges and start or stop the cameras. Discovery,
// the stream and everything else keep real time.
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

    // Simulated time passed since construction, and the simulated time itself.
    std::chrono::milliseconds elapsed() const;
    std::chrono::steady_clock::time_point now() const;

    // Called by EthCameraSim once it answers, and before it stops answering.
    static void cameraStarted(EthCameraSim& camera);
    static void cameraStopping(EthCameraSim& camera);

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace quelnor::test
