#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QuelnorHal/camera/tools/CameraToolPrivate.h"

namespace quelnor {

// What one sensor's trail filter block differs in. The block layout and the register sequence are
// the same on every event sensor; only the tool's description names the sensor.
struct EventTrailFilterSensor {
    const char* description; // ToolInfo::description
};

// The event trail filter block under "stc/": "TRAIL", "STC_CUT_TRAIL" or "STC_KEEP_TRAIL" with a
// threshold of 1 to 100 ms. Enabling programs the threshold and the block's timing from
// TRAIL_FILTER_TABLE; it stops at the first register access that fails and leaves the filter off. A
// filter found running when the tool is built (left on by an earlier program) is described as it
// runs: its type and threshold are read from the block. A threshold or type whose restart of a
// running filter fails is refused and marked unknown (its write may have landed) until a setter
// writes it whole; the next accepted change runs the restart again, so the filter runs once a retry
// says true. A switch whose write may have landed leaves "enable" unknown: the next threshold or
// type change reads the block first, and restarts the filter when it runs. The sensor classes
// (Imx636EventTrailFilter, Genx320EventTrailFilter) only name their EventTrailFilterSensor.
class EventTrailFilterTool : public CameraToolRegisterWithCallback {
public:
    ToolInfo getToolInfo() const override;

protected:
    // sensor must outlive the tool (the sensor classes pass a constexpr description).
    EventTrailFilterTool(std::shared_ptr<RegisterController> controller, const EventTrailFilterSensor& sensor);

private:
    bool setEnable(bool enable);
    bool getEnable(bool& out);
    // Runs the enabling again for a changed setting `name` while the filter is on, or while a restart
    // of it was left unfinished.
    bool restartIfEnabled(const char* name);
    // Reads the state of the block (construction, and after a switch whose outcome is unknown): false
    // when the block could not be read.
    bool adoptRunningBlock();
    // Whether the tool knows if the filter runs, reading the block when a switch left that unknown.
    bool enableKnown();
    bool setThreshold(int value);
    bool getThreshold(int& out);
    bool setType(std::string text);
    bool getType(std::string& out);
    bool addRegister2Map(const FullParamteterInfo& info);

    const EventTrailFilterSensor* sensor;
    bool enabled = false;
    // A restart of the running filter failed after it may have bypassed it.
    bool restartPending = false;
    std::string type = "TRAIL";
    int32_t threshold = 10;
    std::vector<std::string> typeOptions = {"TRAIL", "STC_CUT_TRAIL", "STC_KEEP_TRAIL"};
    std::vector<FullParamteterInfo> parameterList;
};

} // namespace quelnor
