#include "ethsim/SimulatedExchangeClock.h"

#include <atomic>
#include <mutex>

#include "QuelnorHal/interface/EthHandle.h"
#include "ethsim/EthCameraSim.h"
#include "interface/ExchangeClock.h"

namespace quelnor::test {

namespace {

// How long a wait looks at the socket in real time before it asks again whether time may pass.
constexpr int REAL_LOOK_MS = 1;

} // namespace

class SimulatedExchangeClock::Impl final : public ExchangeClock {
public:
    Impl() : origin(Clock::now()) {}

    Clock::time_point now() override { return simulatedNow(); }
    Clock::time_point simulatedNow() const { return origin + std::chrono::nanoseconds(passed.load()); }

    void sent(const EthHandle&) override {
        // Under the lock, so a send comes either before a jump of time (which then waits for it) or after it.
        std::lock_guard<std::mutex> guard(lock);
        ++sentCount;
    }

    bool receive(EthHandle& handle, uint8_t* buffer, int& length, Clock::time_point until) override {
        for (;;) {
            if (handle.readData(buffer, length, 0)) {
                return true;
            }
            if (now() >= until) {
                return false;
            }
            switch (passIfSettled(handle, buffer, length, until)) {
            case Step::Received:
                return true;
            case Step::Passed:
                continue; // a Late reply may have fallen due: look at the socket again first
            case Step::NotYet:
                break;
            }
            if (handle.readData(buffer, length, REAL_LOOK_MS)) {
                return true;
            }
        }
    }

    void watch(EthCameraSim& cam) {
        std::lock_guard<std::mutex> guard(lock);
        camera = &cam;
        handledBefore = cam.controlDatagramsHandled();
        sentBefore = sentCount;
        cam.setReplyTimeSource([this] { return now(); });
    }

    ~Impl() override {
        if (camera != nullptr) {
            camera->setReplyTimeSource({});
        }
    }

    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(passed.load()));
    }

private:
    enum class Step { Received, Passed, NotYet };

    // Moves time on to `until`, or to the camera's next Late reply before it, when nothing is left to
    // happen before. A reply the camera sent while it was asked is taken instead.
    Step passIfSettled(EthHandle& handle, uint8_t* buffer, int& length, Clock::time_point until) {
        std::lock_guard<std::mutex> guard(lock);
        Clock::time_point to = until;
        if (camera != nullptr && camera->answering()) {
            if (camera->controlDatagramsHandled() - handledBefore < sentCount - sentBefore) {
                return Step::NotYet; // a datagram on its way to the camera, or being dealt with
            }
            if (const auto due = camera->nextLateReply()) {
                if (*due <= now()) {
                    return Step::NotYet; // a reply about to leave
                }
                to = std::min(to, *due);
            }
            // The camera counts a datagram as dealt with once its reply has left, and a reply over
            // loopback is in the host's socket when its send returns: look once more.
            if (handle.readData(buffer, length, 0)) {
                return Step::Received;
            }
        }
        const auto target = std::chrono::duration_cast<std::chrono::nanoseconds>(to - origin).count();
        if (target > passed.load()) {
            passed.store(target);
        }
        return Step::Passed;
    }

    const Clock::time_point origin;
    std::atomic<int64_t> passed{0}; // simulated nanoseconds since origin
    std::mutex lock;
    uint64_t sentCount = 0;
    EthCameraSim* camera = nullptr;
    uint64_t handledBefore = 0;
    uint64_t sentBefore = 0;
};

SimulatedExchangeClock::SimulatedExchangeClock() : impl(std::make_unique<Impl>()) {
    ExchangeClock::install(impl.get());
}

SimulatedExchangeClock::~SimulatedExchangeClock() { ExchangeClock::install(nullptr); }

void SimulatedExchangeClock::watch(EthCameraSim& camera) { impl->watch(camera); }

std::chrono::milliseconds SimulatedExchangeClock::elapsed() const { return impl->elapsed(); }

std::chrono::steady_clock::time_point SimulatedExchangeClock::now() const { return impl->simulatedNow(); }

} // namespace quelnor::test
