#include "ethsim/SimulatedExchangeClock.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "QuelnorHal/interface/EthHandle.h"
#include "ethsim/EthCameraSim.h"
#include "interface/ExchangeClock.h"

namespace quelnor::test {

namespace {

using Clock = std::chrono::steady_clock;
// By the address a request went to and the port it came from, host order: a request some other socket
// sent (the SDK's identification of discovered devices, which keeps real time) is never taken for one
// of the exchanges', which a camera would then seem to have dealt with before it has.
using Counts = std::map<std::pair<uint32_t, uint16_t>, uint64_t>;

// How long a wait looks at the socket in real time before it asks again whether time may pass.
constexpr int REAL_LOOK_MS = 1;
// A camera that has not dealt with a request in this long never will: the test sent it somewhere the
// clock cannot follow (to a camera on another segment, say). Said and ended, rather than a silent hang.
constexpr auto STUCK_LIMIT = std::chrono::seconds(60);
constexpr uint32_t BROADCAST = 0xFFFFFFFFu;

uint32_t addressOf(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

uint64_t countAt(const Counts& counts, const Counts::key_type& key) {
    const auto it = counts.find(key);
    return it != counts.end() ? it->second : 0;
}

// The clock the cameras register with, and the lock that guards it and their registration.
std::mutex registryLock;
SimulatedExchangeClock::Impl* active = nullptr;

} // namespace

class SimulatedExchangeClock::Impl final : public ExchangeClock {
public:
    Impl() : origin(Clock::now()) {}

    ~Impl() override {
        for (auto& [camera, base] : cameras) {
            camera->setReplyTimeSource({});
        }
    }

    Clock::time_point now() override { return simulatedNow(); }
    Clock::time_point simulatedNow() const { return origin + std::chrono::nanoseconds(passed.load()); }

    void sent(const EthHandle& handle) override {
        // Under the lock, so a send comes either before a jump of time (which then waits for it) or after it.
        std::lock_guard<std::mutex> guard(lock);
        ++sentTo[{addressOf(handle.getServerIp()), handle.getBoundPort()}];
    }

    bool receive(EthHandle& handle, uint8_t* buffer, int& length, Clock::time_point until) override {
        auto stuckSince = Clock::now();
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
                stuckSince = Clock::now();
                continue; // a Late reply may have fallen due: look at the socket again first
            case Step::NotYet:
                if (Clock::now() - stuckSince > STUCK_LIMIT) {
                    std::fprintf(stderr, "SimulatedExchangeClock: a camera never dealt with a request sent to it\n");
                    std::abort();
                }
                break;
            }
            if (handle.readData(buffer, length, REAL_LOOK_MS)) {
                return true;
            }
        }
    }

    void add(EthCameraSim& camera) {
        std::lock_guard<std::mutex> guard(lock);
        cameras[&camera] = Base{sentTo, camera.requestsHandled()};
        camera.setReplyTimeSource([this] { return simulatedNow(); });
    }

    void remove(EthCameraSim& camera) {
        std::lock_guard<std::mutex> guard(lock);
        if (cameras.erase(&camera) != 0) {
            camera.setReplyTimeSource({});
        }
    }

    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(passed.load()));
    }

private:
    enum class Step { Received, Passed, NotYet };

    // What had been sent and handled when a camera started.
    struct Base {
        Counts sent;
        Counts handled;
    };

    // Lock held. Whether the camera has dealt with every request the exchanges sent to its address (or
    // by broadcast) since it started, socket by socket.
    bool caughtUp(EthCameraSim& camera, const Base& base) const {
        const Counts handled = camera.requestsHandled();
        const uint32_t own = addressOf(camera.currentIp());
        for (const auto& [key, sent] : sentTo) {
            if (key.first != own && key.first != BROADCAST) {
                continue;
            }
            const uint64_t sentSince = sent - countAt(base.sent, key);
            const uint64_t handledSince = countAt(handled, key) - countAt(base.handled, key);
            if (handledSince < sentSince) {
                return false;
            }
        }
        return true;
    }

    // Moves time on to `until`, or to a camera's next Late reply before it, when nothing is left to
    // happen before. A reply a camera sent while it was asked is taken instead.
    Step passIfSettled(EthHandle& handle, uint8_t* buffer, int& length, Clock::time_point until) {
        std::lock_guard<std::mutex> guard(lock);
        Clock::time_point to = until;
        for (auto& [camera, base] : cameras) {
            if (!caughtUp(*camera, base)) {
                return Step::NotYet; // a request on its way to the camera, or being dealt with
            }
            if (const auto due = camera->nextLateReply()) {
                if (*due <= now()) {
                    return Step::NotYet; // a reply about to leave
                }
                to = std::min(to, *due);
            }
        }
        // A camera counts a request as dealt with once its reply has left, and a reply is in the host's
        // socket when its send returns (loopback) or soon after: look once more.
        if (handle.readData(buffer, length, 0)) {
            return Step::Received;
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
    Counts sentTo;
    std::map<EthCameraSim*, Base> cameras;
};

SimulatedExchangeClock::SimulatedExchangeClock() : impl(std::make_unique<Impl>()) {
    std::lock_guard<std::mutex> guard(registryLock);
    active = impl.get();
    ExchangeClock::install(impl.get());
}

SimulatedExchangeClock::~SimulatedExchangeClock() {
    std::lock_guard<std::mutex> guard(registryLock);
    ExchangeClock::install(nullptr);
    active = nullptr;
}

void SimulatedExchangeClock::cameraStarted(EthCameraSim& camera) {
    std::lock_guard<std::mutex> guard(registryLock);
    if (active != nullptr) {
        active->add(camera);
    }
}

void SimulatedExchangeClock::cameraStopping(EthCameraSim& camera) {
    std::lock_guard<std::mutex> guard(registryLock);
    if (active != nullptr) {
        active->remove(camera);
    }
}

std::chrono::milliseconds SimulatedExchangeClock::elapsed() const { return impl->elapsed(); }

std::chrono::steady_clock::time_point SimulatedExchangeClock::now() const { return impl->simulatedNow(); }

} // namespace quelnor::test
