#include "interface/ExchangeClock.h"

#include <atomic>

#include "QuelnorHal/interface/EthHandle.h"

namespace quelnor {

namespace {

class SystemExchangeClock final : public ExchangeClock {
public:
    Clock::time_point now() override { return Clock::now(); }

    bool receive(EthHandle& handle, uint8_t* buffer, int& length, Clock::time_point until) override {
        // Rounded up: a wait cut to whole milliseconds downwards would poll without waiting, over and
        // over, through the last fraction of a millisecond.
        const auto left = until - Clock::now();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return handle.readData(buffer, length, ms > 0 ? static_cast<int>(ms) : 0);
    }

    void sent(const EthHandle&) override {}
};

std::atomic<ExchangeClock*> installed{nullptr};

} // namespace

ExchangeClock& ExchangeClock::current() {
    static SystemExchangeClock system;
    ExchangeClock* clock = installed.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : system;
}

void ExchangeClock::install(ExchangeClock* clock) { installed.store(clock, std::memory_order_release); }

} // namespace quelnor
