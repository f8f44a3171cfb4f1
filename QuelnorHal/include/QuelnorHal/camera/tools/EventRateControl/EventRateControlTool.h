#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QuelnorHal/camera/tools/CameraToolPrivate.h"

namespace quelnor {

// What one sensor's event-rate control differs in, apart from its registers.
struct EventRateControlSensor {
    const char* description; // ToolInfo::description
};

// Event-rate control: holds the sensor's output to "max_event_rate" MEv/s by temporal dropping.
// Nothing is written until the first "enable" set, which runs the block's set-up sequence once (a
// set-up stopped by a failed register access runs again at the next one). Keeps the parameters,
// the rate and its limit; the sensor classes (Imx636EventRateControl, Genx320EventRateControl) set
// up and switch their block and store the target. Every operation stops at the first register
// access that fails and answers false; no target is computed from a period that could not be read
// or reads 0.
class EventRateControlTool : public CameraToolRegisterWithCallback {
public:
    ToolInfo getToolInfo() const override;

    // The highest rate, in MEv/s, that later "max_event_rate" sets accept (the fusion camera uses 40).
    void setMaxLimitEventRate(unsigned limit) { rateLimit = limit; }

protected:
    // sensor must outlive the tool (the sensor classes pass a constexpr description).
    EventRateControlTool(std::shared_ptr<RegisterController> controller, const EventRateControlSensor& sensor);

    // The set-up sequence, once it has gone through.
    bool initializeOnce();
    // At enabling: the rate last set, or the limit when that was lowered since.
    bool applyRateAtEnable();
    // Stores the rate only when its target went in.
    bool setMaxEventRate(int rate);

    bool initialized = false;
    int32_t currentRate = 320;
    uint32_t rateLimit = 320;

private:
    // The set-up sequence, stopping at the first access that fails; sets initialized when all went in.
    virtual bool initialize() = 0;
    virtual bool setEnable(bool enable) = 0;
    virtual bool getEnable(bool& out) = 0;
    // Writes the target for a rate already found within the limit and a period that is not 0.
    virtual bool writeTarget(int rate, uint32_t period) = 0;
    // Events per reference period, as the sensor holds it.
    virtual bool readTarget(uint32_t& target) = 0;
    virtual bool getCountPeriod(uint32_t& period) const = 0;
    // The reference period, refused when it reads 0.
    bool readUsablePeriod(uint32_t& period) const;

    bool getMaxEventRate(int& out);
    bool addRegister2Map(const FullParamteterInfo& info);

    const EventRateControlSensor* sensor;
    std::vector<FullParamteterInfo> parameterList;
};

} // namespace quelnor
