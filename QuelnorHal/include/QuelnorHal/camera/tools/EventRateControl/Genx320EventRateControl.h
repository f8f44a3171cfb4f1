/*
 * Supplies the GenX320 register accesses that EventRateControlTool calls to set up, switch and
 * hold the rate.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "QuelnorHal/camera/tools/EventRateControl/EventRateControlTool.h"

namespace quelnor {

// The event-rate control of the GenX320 sensor (see EventRateControlTool).
class Genx320EventRateControl : public EventRateControlTool {
public:
    explicit Genx320EventRateControl(std::shared_ptr<RegisterController> controller);

private:
    bool initialize() override;
    bool setEnable(bool enable) override;
    bool getEnable(bool& out) override;
    // Called only with a rate within the limit and a period that is not 0.
    bool writeTarget(int rate, uint32_t period) override;
    bool readTarget(uint32_t& target) override;
    bool getCountPeriod(uint32_t& period) const override;
};

} // namespace quelnor
