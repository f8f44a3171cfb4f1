/*
 * Supplies the IMX636 register accesses that EventRateControlTool calls to set up the block once,
 * switch it, and write or read its target against the reference period.
 */
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "QuelnorHal/camera/tools/EventRateControl/EventRateControlTool.h"

namespace quelnor {

// The event-rate control of the IMX636 sensor (see EventRateControlTool).
class Imx636EventRateControl : public EventRateControlTool {
public:
    explicit Imx636EventRateControl(std::shared_ptr<RegisterController> controller);

private:
    bool initialize() override;
    bool setEnable(bool enable) override;
    bool getEnable(bool& out) override;
    // Receives only rates within the limit and a period that is not 0.
    bool writeTarget(int rate, uint32_t period) override;
    bool readTarget(uint32_t& target) override;
    bool getCountPeriod(uint32_t& period) const override;

    std::map<std::string, std::map<int32_t, std::array<int32_t, 4>>> registerValueTable;
};

} // namespace quelnor
