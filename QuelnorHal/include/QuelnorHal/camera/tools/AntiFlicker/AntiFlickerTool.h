#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QuelnorHal/camera/tools/CameraToolPrivate.h"

namespace quelnor {

// What one sensor's anti-flicker tool differs in, apart from how it switches the block.
struct AntiFlickerSensor {
    const char* modeParameter; // name of the filter-mode parameter
    const char* description;   // ToolInfo::description
    // The inverted duty-cycle code, before rounding, for a duty cycle in percent.
    float (*dutyCode)(float percent);
    const char* paramRegister; // the register of "invert", "counter_high" and "counter_low"
};

// The anti-flicker filter block. The tool holds the settings and writes them all whenever the block
// is switched on; while it is on, every accepted change switches it off and on again. A block found
// running when the tool is built (left on by an earlier program) is described as it runs: the
// settings are read from it. A change whose restart fails (a register access the device did not
// answer, or a block that does not initialise) is refused; the setting is then unknown (its write
// may have landed) until a restart or a switch writes every setting again, and the next accepted
// change runs the restart again, so the block runs once a retry says true. Every operation stops at the first register
// access that fails. The sensor classes (Imx636AntiFlicker, Genx320AntiFlicker) switch their block
// and name their AntiFlickerSensor.
class AntiFlickerTool : public CameraToolRegisterWithCallback {
public:
    ToolInfo getToolInfo() const override;

protected:
    // sensor must outlive the tool (the sensor classes pass a constexpr description).
    AntiFlickerTool(std::shared_ptr<RegisterController> controller, const AntiFlickerSensor& sensor);

    unsigned freqToPeriod(const unsigned& hz);

    uint32_t lowFrequency = 50;
    uint32_t highFrequency = 520;
    uint32_t invertedDutyCycle = 8;
    std::string filterMode = "Band cut";
    int32_t startThreshold = 6;
    int32_t stopThreshold = 4;

private:
    // Bypasses the block, and with on writes every setting and runs it. False, with nothing written
    // after it, when a register access fails.
    virtual bool setEnableStatus(bool on) = 0;

    bool readEnabled(bool& out) const;
    bool getLowFrequency(int& out);
    bool setLowFrequency(int v);
    bool getHighFrequency(int& out);
    bool setHighFrequency(int v);
    bool getFilteringMode(std::string& out);
    bool setFilteringMode(std::string mode);
    bool getDutyCycle(float& out) const;
    bool setDutyCycle(float x);
    bool getStartThreshold(int& out);
    bool setStartThreshold(int v);
    bool getStopThreshold(int& out);
    bool setStopThreshold(int v);
    bool setEnable(bool on);
    // Reads the settings of a block that runs (construction, and the next change when the block could
    // not be read then): false when the block could not be read.
    bool adoptRunningBlock();
    std::vector<std::string> settingNames() const;
    // Stores value under the parameter `name`, restarts a running block (or one whose restart was
    // left unfinished) with it; when that fails, puts the old value back and marks `name` unknown.
    template <typename T>
    bool storeAndReset(const char* name, T& setting, T value);
    bool addRegister2Map(const FullParamteterInfo& info);

    const AntiFlickerSensor* sensor;
    float dutyCycle = 100.0f - 8.0f * 100.0f / 16.0f;
    // A restart of the running block failed after it may have bypassed the block: the next change
    // restarts it whatever the block reports.
    bool restartPending = false;
    // The block's settings could not be read when the tool was built (nor since).
    bool blockUnread = false;
    std::vector<FullParamteterInfo> parameterList;
};

} // namespace quelnor
