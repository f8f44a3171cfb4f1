/*
 * Drives every tool setter over the device double while register accesses fail. A failed setter
 * must return false, stop at the failure, and leave each getter either refusing or agreeing with
 * the registers. cases() builds one Case per setter call: a rig builder, a tool factory, set-up
 * calls, the parameter and value, and a Check that derives from peeked registers what each getter
 * may answer. Bench snapshots the rig once and restores it before each run. A healthy run counts
 * the call's accesses; then each index k is failed with failAccess or, for writes, has its
 * acknowledgement lost. Further tests retry after a failure, change a running filter, call another
 * setter after a failure, and build a tool over a filter that could not be read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "LogCapture.h"
#include "QuelnorHal/camera/tools/AntiFlicker/Genx320AntiFlicker.h"
#include "QuelnorHal/camera/tools/AntiFlicker/Imx636AntiFlicker.h"
#include "QuelnorHal/camera/tools/ApsCtrl/Imx415ApsCtrl.h"
#include "QuelnorHal/camera/tools/EventRateControl/Genx320EventRateControl.h"
#include "QuelnorHal/camera/tools/EventRateControl/Imx636EventRateControl.h"
#include "QuelnorHal/camera/tools/EventTrailFilter/Genx320EventTrailFilter.h"
#include "QuelnorHal/camera/tools/EventTrailFilter/Imx636EventTrailFilter.h"
#include "QuelnorHal/camera/tools/biases/Genx320Biases.h"
#include "QuelnorHal/camera/tools/biases/Imx636Biases.h"
#include "QuelnorHal/camera/tools/roi/Genx320Roi.h"
#include "QuelnorHal/camera/tools/roi/Imx636Roi.h"
#include "QuelnorHal/camera/tools/trigger/Genx320Sync.h"
#include "QuelnorHal/camera/tools/trigger/Genx320TriggerIn.h"
#include "QuelnorHal/camera/tools/trigger/Imx636Sync.h"
#include "QuelnorHal/camera/tools/trigger/Imx636TriggerIn.h"
#include "ToolRig.h"

using namespace quelnor;
using namespace quelnor::test;

// Every tool setter over the device double, with each register access it makes failing in turn:
// the setter answers false, nothing is accessed after the failed access, and every getter either
// answers false or gives what the sensor's registers hold.

namespace {

using Value = std::variant<bool, int, float, std::string>;

// Prints whichever alternative the variant holds, with bools as true or false, for failure
// messages.
std::string text(const Value& v) {
    std::ostringstream out;
    std::visit([&out](const auto& x) { out << std::boolalpha << x; }, v);
    return out.str();
}

// Calls the setParam overload of the variant's held type, so an int reaches the int setter and a
// string the string one.
bool set(CameraTool& tool, const std::string& name, const Value& v) {
    return std::visit([&](const auto& x) { return tool.setParam(name, x); }, v);
}

// The getter may say false; when it gives a value, the sensor must hold it.
template <class T>
void expectHeld(CameraTool& tool, const std::string& name, const std::function<bool(const T&)>& held,
                const std::string& context) {
    // A refusing getter passes: held is consulted only when the getter returns true.
    T value{};
    if (tool.getParam(name, value)) {
        EXPECT_TRUE(held(value)) << context << ": the getter of " << name << " gives " << text(Value(value))
                                 << ", which the sensor does not hold";
    }
}

using Check = std::function<void(const DeviceDouble&, CameraTool&, const std::string& context)>;
using Make = std::function<std::shared_ptr<CameraTool>(const ToolRig&)>;

// One setter call to test under failures. setup runs before the log is emptied, so only the call
// of parameter with value is failed and counted. check then compares the tool's getters with the
// registers.
struct Case {
    std::string label;
    // A plain function pointer, so Bench and resetValue can build a new rig from it as often as
    // they need.
    ToolRig (*rig)();
    Make make;
    std::vector<std::pair<std::string, Value>> setup; // applied first; each must succeed
    std::string parameter;
    Value value;
    Check check;
};

template <class T>
Make maker() {
    // Adapts a tool type to Make by building it over the rig's controller.
    return [](const ToolRig& rig) { return std::make_shared<T>(rig.controller); };
}

// Sensor answers a working camera gives: the IMX636 window block reports done on the third poll,
// the anti-flicker blocks their initialisation at once.
ToolRig imx636() {
    auto rig = ToolRig::imx636();
    rig.device->setDoneField("roi_win_ctrl", "roi_win_done", 2, std::string("roi_win_ctrl"));
    rig.device->pokeField("afk/initialization", "afk_flag_init_done", 1);
    return rig;
}

ToolRig genx320() {
    auto rig = ToolRig::genx320();
    // The GenX320 block has its own register and field names for this flag, and is set to report
    // it after 0 polls.
    rig.device->setDoneField("afk/initialisation", "flag_init_done", 0);
    return rig;
}

ToolRig imx415() { return ToolRig::imx415(); }

// ---- what the sensor holds, tool by tool

Check triggerIn(const char* reg) {
    // The getter of "enable" must match the enable field of the given register:
    // "edf/pipeline_control" on the GenX320 and "edf/trigger_in" on the IMX636.
    return [reg](const DeviceDouble& d, CameraTool& tool, const std::string& context) {
        const bool on = d.peekField(reg, "enable") != 0;
        expectHeld<bool>(tool, "enable", [&](bool v) { return v == on; }, context);
    };
}

Check sync(bool genx320) {
    // Derives the mode the registers hold from three time-base fields, fields common to every mode
    // and, on the IMX636 only, pad_sync. For example, mode 1, external 1 and enable 1, with the
    // common fields and pad_sync 12, is MASTER. Any other combination is "none", which no mode
    // name matches, so the getter must then refuse.
    return [genx320](const DeviceDouble& d, CameraTool& tool, const std::string& context) {
        const char* tb = "ro/time_base_ctrl";
        const uint32_t a = d.peekField(tb, "time_base_mode");
        const uint32_t b = d.peekField(tb, "external_mode");
        const uint32_t enableA = d.peekField(tb, "external_mode_enable");
        const bool common = genx320 ? d.peekField(tb, "time_base_enable") == 1 && d.peekField(tb, "us_counter_max") == 25
                                    : d.peekField(tb, "Reserved_10_4") == 100;
        const uint32_t pad = genx320 ? 0 : d.peekField("dig_pad2_ctrl", "pad_sync");
        std::string held = "none";
        if (common && a == 0 && b == 1 && enableA == 0) {
            held = "STANDALONE";
        } else if (common && a == 1 && b == 1 && enableA == 1 && (genx320 || pad == 12)) {
            held = "MASTER";
        } else if (common && a == 1 && b == 0 && enableA == 1 && (genx320 || pad == 15)) {
            held = "SLAVE";
        }
        expectHeld<std::string>(tool, "mode", [&](const std::string& v) { return v == held; }, context);
    };
}

Check antiFlicker(bool genx320) {
    return [genx320](const DeviceDouble& d, CameraTool& tool, const std::string& context) {
        // The whole register is compared: the block counts as running only when pipeline_control
        // holds exactly 1.
        const bool on = d.peek("afk/pipeline_control") == 1;
        expectHeld<bool>(tool, "enable", [&](bool v) { return v == on; }, context);
        if (!on) {
            return; // the settings are only the tool's until the block runs
        }
        const char* param = genx320 ? "afk/afk_param" : "afk/param";
        // Frequency to period field: microseconds per cycle, shifted right by 7. 200 Hz gives 5000
        // >> 7 = 39, and 100 Hz gives 10000 >> 7 = 78.
        auto period = [](int hz) { return static_cast<uint32_t>(static_cast<int32_t>(1000000.0 / hz)) >> 7; };
        const uint32_t minPeriod = d.peekField("afk/filter_period", "min_cutoff_period");
        const uint32_t maxPeriod = d.peekField("afk/filter_period", "max_cutoff_period");
        const uint32_t duty = d.peekField("afk/filter_period", "inverted_duty_cycle");
        expectHeld<int>(tool, "high_frequency", [&](int v) { return period(v) == minPeriod; }, context);
        expectHeld<int>(tool, "low_frequency", [&](int v) { return period(v) == maxPeriod; }, context);
        // The field counts sixteenths off, so a field of 12 means 100 - 12 * 100 / 16 = 25 percent
        // on.
        expectHeld<float>(
            tool, "duty_cycle", [&](float v) { return v == 100.0f - static_cast<float>(duty) * 100.0f / 16.0f; },
            context);
        const bool pass = d.peekField(param, "invert") == 1;
        // invert 1 goes with any mode other than "Band cut". The IMX636 parameter is named
        // "fliter_mode".
        expectHeld<std::string>(
            tool, genx320 ? "filter_mode" : "fliter_mode",
            [&](const std::string& v) { return (v != "Band cut") == pass; }, context);
        const uint32_t high = d.peekField(param, "counter_high");
        const uint32_t low = d.peekField(param, "counter_low");
        expectHeld<int>(tool, "start_threshold", [&](int v) { return static_cast<uint32_t>(v) == high; }, context);
        expectHeld<int>(tool, "stop_threshold", [&](int v) { return static_cast<uint32_t>(v) == low; }, context);
    };
}

Check imx636Roi() {
    return [](const DeviceDouble& d, CameraTool& tool, const std::string& context) {
        const bool on = d.peekField("roi_ctrl", "roi_td_en") == 1;
        // The IMX636 writes 1 to this field for mode ROI and 0 for RONI.
        const bool roiMode = d.peekField("roi_ctrl", "td_roi_roni_n_en") == 1;
        expectHeld<bool>(tool, "enable", [&](bool v) { return v == on; }, context);
        expectHeld<std::string>(tool, "mode", [&](const std::string& v) { return (v == "ROI") == roiMode; }, context);
        std::string mode;
        // The window is compared only when both the register and the getter say ROI; the mode
        // getter itself was checked just above.
        if (!roiMode || !tool.getParam("mode", mode) || mode != "ROI") {
            return; // no window is written outside mode "ROI"
        }
        const int x = static_cast<int>(d.peekField("roi_win_start_addr", "roi_win_start_x"));
        const int y = static_cast<int>(d.peekField("roi_win_start_addr", "roi_win_start_y"));
        const int endX = static_cast<int>(d.peekField("roi_win_end_addr", "roi_win_end_x"));
        const int endY = static_cast<int>(d.peekField("roi_win_end_addr", "roi_win_end_y"));
        expectHeld<int>(tool, "x", [&](int v) { return v == x; }, context);
        expectHeld<int>(tool, "y", [&](int v) { return v == y; }, context);
        // Width and height are end minus start; for example, start 10 and end 110 give width 100.
        expectHeld<int>(tool, "width", [&](int v) { return v == endX - x; }, context);
        expectHeld<int>(tool, "height", [&](int v) { return v == endY - y; }, context);
    };
}

Check genx320Roi() {
    return [](const DeviceDouble& d, CameraTool& tool, const std::string& context) {
        // Running only when the master is enabled, the master runs and roi_td_en is set, all three
        // at 1.
        const bool on = d.peekField("roi_master_ctrl", "roi_master_en") == 1 &&
                        d.peekField("roi_master_ctrl", "roi_master_run") == 1 &&
                        d.peekField("roi_ctrl", "roi_td_en") == 1;
        expectHeld<bool>(tool, "enable", [&](bool v) { return v == on; }, context);
        if (!on) {
            return; // a stopped master applies no window
        }
        const bool roni = d.peekField("roi_master_ctrl", "roi_master_mode") == 1;
        expectHeld<std::string>(tool, "mode", [&](const std::string& v) { return (v == "RONI") == roni; }, context);
        // Mirrored in both axes.
        const int startX = static_cast<int>(d.peekField("roi_win_x0", "roi_win_start_x"));
        const int endX = static_cast<int>(d.peekField("roi_win_x0", "roi_win_end_p1_x"));
        const int startY = static_cast<int>(d.peekField("roi_win_y0", "roi_win_start_y"));
        const int endY = static_cast<int>(d.peekField("roi_win_y0", "roi_win_end_p1_y"));
        // Mirrored: x = 320 - end and width = end - start. For example, end 310 and start 210 give
        // x 10 and width 100.
        expectHeld<int>(tool, "x", [&](int v) { return v == 320 - endX; }, context);
        expectHeld<int>(tool, "width", [&](int v) { return v == endX - startX; }, context);
        expectHeld<int>(tool, "y", [&](int v) { return v == 320 - endY; }, context);
        expectHeld<int>(tool, "height", [&](int v) { return v == endY - startY; }, context);
    };
}

Check eventRateControl(bool genx320) {
    return [genx320](const DeviceDouble& d, CameraTool& tool, const std::string& context) {
        bool on = false;
        uint64_t period = 0;
        uint64_t target = 0;
        // Each sensor keeps the enable, reference period and target in different registers and
        // fields.
        if (genx320) {
            on = d.peekField("erc/pipeline_control", "enable") != 0 && d.peekField("erc/pipeline_control", "bypass") == 0 &&
                 d.peekField("erc/ahvt_dropping_control", "t_dropping_en") == 1;
            period = d.peekField("erc/ref_period_flavor", "reference_period");
            target = d.peekField("erc/td_target_event_count", "val");
        } else {
            on = d.peekField("erc/Reserved_6000", "Reserved_1_0") == 1 &&
                 d.peekField("erc/t_dropping_control", "t_dropping_en") == 1;
            period = d.peek("erc/reference_period");
            target = d.peek("erc/td_target_event_rate");
        }
        expectHeld<bool>(tool, "enable", [&](bool v) { return v == on; }, context);
        // rate = target * 1000000 / period / 1000000 in 64-bit arithmetic; a target of 100000 over
        // a period of 1000 gives 100. A zero period matches no value, so the getter must then
        // refuse.
        expectHeld<int>(
            tool, "max_event_rate",
            [&](int v) { return period != 0 && static_cast<uint64_t>(v) == target * 1000000 / period / 1000000; },
            context);
    };
}

Check trailFilter() {
    return [](const DeviceDouble& d, CameraTool& tool, const std::string& context) {
        const bool on = d.peek("stc/pipeline_control") == 1;
        expectHeld<bool>(tool, "enable", [&](bool v) { return v == on; }, context);
        if (!on) {
            return; // the settings are only the tool's until the filter runs
        }
        // The type comes from the two enable bits: trail alone is TRAIL, and STC alone splits on
        // disable_stc_cut_trail. Both or neither give "none", which only a refusing getter passes.
        const bool stc = d.peekField("stc/stc_param", "stc_enable") == 1;
        const bool trail = d.peekField("stc/trail_param", "trail_enable") == 1;
        std::string type = "none";
        if (!stc && trail) {
            type = "TRAIL";
        } else if (stc && !trail) {
            type = d.peekField("stc/stc_param", "disable_stc_cut_trail") == 1 ? "STC_KEEP_TRAIL" : "STC_CUT_TRAIL";
        }
        // The threshold field follows whichever block is on and holds the value times 1000, so 45
        // is stored as 45000.
        const uint32_t threshold =
            stc ? d.peekField("stc/stc_param", "stc_threshold") : d.peekField("stc/trail_param", "trail_threshold");
        expectHeld<std::string>(tool, "type", [&](const std::string& v) { return v == type; }, context);
        expectHeld<int>(tool, "threshold", [&](int v) { return static_cast<uint32_t>(v) * 1000 == threshold; }, context);
    };
}

// The reference is the bias's value when the tool was built: its reset value on a fresh rig.
Check bias(const std::string& name, uint32_t reference) {
    return [name, reference](const DeviceDouble& d, CameraTool& tool, const std::string& context) {
        // Low byte now minus the low byte at construction. A reference of 100 and a byte of 97
        // give -3, the value every bias case sets.
        const int offset = static_cast<int>(d.peek("bias/" + name) & 0xFF) - static_cast<int>(reference);
        expectHeld<int>(tool, name, [&](int v) { return v == offset; }, context);
    };
}

Check frameSensor(const std::string& name) {
    return [name](const DeviceDouble& d, CameraTool& tool, const std::string& context) {
        // Control values are read at the addresses of aps_blk_level and aps_exposure. The black
        // level is compared raw only in its own case; auto-exposure is compared in every
        // frame-sensor case.
        const uint32_t raw = d.peekControl(d.addressOf("aps_blk_level"));
        if (name == "black_level_offset") {
            expectHeld<int>(tool, name, [&](int v) { return static_cast<uint32_t>(v) == raw; }, context);
        }
        const bool exposure = d.peekControl(d.addressOf("aps_exposure")) != 0;
        expectHeld<bool>(tool, "auto_exposure", [&](bool v) { return v == exposure; }, context);
    };
}

// Reads the low byte of the register on a throwaway rig, before any tool touches it.
uint32_t resetValue(ToolRig (*rig)(), const std::string& reg) { return rig().device->peek(reg) & 0xFF; }

std::vector<Case> cases() {
    std::vector<Case> all;
    struct Sensor {
        const char* name;
        ToolRig (*rig)();
        bool genx320;
    };
    // The same cases are built for each event sensor; the IMX415 frame-sensor cases follow the
    // loop.
    for (const Sensor& s : {Sensor{"IMX636", imx636, false}, Sensor{"GenX320", genx320, true}}) {
        const std::string n = s.name;
        const bool g = s.genx320;
        const Make trigger = g ? maker<Genx320TriggerIn>() : maker<Imx636TriggerIn>();
        const Check triggerCheck = triggerIn(g ? "edf/pipeline_control" : "edf/trigger_in");
        // The set-up puts the opposite value first, so the setter under test has a change to
        // write.
        all.push_back({n + " trigger-in on", s.rig, trigger, {{"enable", false}}, "enable", true, triggerCheck});
        all.push_back({n + " trigger-in off", s.rig, trigger, {{"enable", true}}, "enable", false, triggerCheck});

        const Make syncTool = g ? maker<Genx320Sync>() : maker<Imx636Sync>();
        for (const char* mode : {"MASTER", "SLAVE", "STANDALONE"}) {
            // The starting mode is SLAVE when MASTER is set and MASTER otherwise, so it never
            // equals the mode set.
            const char* from = std::string(mode) == "MASTER" ? "SLAVE" : "MASTER";
            all.push_back({n + " sync " + mode, s.rig, syncTool, {{"mode", std::string(from)}}, "mode",
                           std::string(mode), sync(g)});
        }

        const Make afk = g ? maker<Genx320AntiFlicker>() : maker<Imx636AntiFlicker>();
        const std::string modeName = g ? "filter_mode" : "fliter_mode";
        // No set-up: the block is switched on by the call under test.
        all.push_back({n + " anti-flicker on", s.rig, afk, {}, "enable", true, antiFlicker(g)});
        all.push_back({n + " anti-flicker off", s.rig, afk, {{"enable", true}}, "enable", false, antiFlicker(g)});
        all.push_back({n + " anti-flicker low frequency while off", s.rig, afk, {}, "low_frequency", 100,
                       antiFlicker(g)});
        // Each of these is set with the block already running, enabled by the set-up.
        const std::vector<std::pair<std::string, Value>> whileOn = {
            {"high_frequency", 200}, {"low_frequency", 100}, {modeName, std::string("Band pass")},
            {"duty_cycle", 25.0f},   {"start_threshold", 3}, {"stop_threshold", 2}};
        for (const auto& [name, value] : whileOn) {
            all.push_back({n + " anti-flicker " + name + " while on", s.rig, afk, {{"enable", true}}, name, value,
                           antiFlicker(g)});
        }

        const Make roi = g ? maker<Genx320ROI>() : maker<Imx636ROI>();
        const Check roiCheck = g ? genx320Roi() : imx636Roi();
        const std::vector<std::pair<std::string, Value>> window = {
            {"width", 100}, {"height", 50}, {"x", 10}, {"y", 20}};
        // enabledWindow switches the tool on before the window fields, so its setters run while
        // on; window alone leaves the tool off.
        auto enabledWindow = window;
        enabledWindow.insert(enabledWindow.begin(), {"enable", true});
        all.push_back({n + " ROI on", s.rig, roi, window, "enable", true, roiCheck});
        all.push_back({n + " ROI off", s.rig, roi, enabledWindow, "enable", false, roiCheck});
        for (const auto& [name, value] : std::vector<std::pair<std::string, Value>>{
                 {"x", 50}, {"y", 60}, {"width", 150}, {"height", 80}}) {
            all.push_back({n + " ROI " + name + " while on", s.rig, roi, enabledWindow, name, value, roiCheck});
            all.push_back({n + " ROI " + name + " while off", s.rig, roi, window, name, value, roiCheck});
        }
        if (g) {
            all.push_back({n + " ROI mode while on", s.rig, roi, enabledWindow, "mode", std::string("RONI"), roiCheck});
        }

        const Make erc = g ? maker<Genx320EventRateControl>() : maker<Imx636EventRateControl>();
        // Without set-up, the first enable call of a new tool is the call whose accesses are
        // failed.
        all.push_back({n + " event-rate control on, with its set-up", s.rig, erc, {}, "enable", true,
                       eventRateControl(g)});
        all.push_back({n + " event-rate control off, with its set-up", s.rig, erc, {}, "enable", false,
                       eventRateControl(g)});
        all.push_back({n + " event-rate control on", s.rig, erc, {{"enable", false}}, "enable", true,
                       eventRateControl(g)});
        all.push_back({n + " event-rate control off", s.rig, erc, {{"enable", true}}, "enable", false,
                       eventRateControl(g)});
        all.push_back({n + " event-rate control rate while on", s.rig, erc, {{"enable", true}}, "max_event_rate", 100,
                       eventRateControl(g)});

        const Make trail = g ? maker<Genx320EventTrailFilter>() : maker<Imx636EventTrailFilter>();
        all.push_back({n + " trail filter on", s.rig, trail, {{"threshold", 30}}, "enable", true, trailFilter()});
        all.push_back({n + " trail filter off", s.rig, trail, {{"enable", true}}, "enable", false, trailFilter()});
        all.push_back({n + " trail filter threshold while on", s.rig, trail, {{"enable", true}}, "threshold", 45,
                       trailFilter()});
        all.push_back({n + " trail filter type while on", s.rig, trail, {{"enable", true}}, "type",
                       std::string("STC_KEEP_TRAIL"), trailFilter()});

        const Make biases = g ? maker<Genx320Biases>() : maker<Imx636Biases>();
        // The names come from the tool info of a tool built on a throwaway rig. Each case sets -3
        // and expects the low byte at reset minus 3.
        for (const std::string& name : biases(s.rig())->getToolInfo().parameters) {
            all.push_back(
                {n + " bias " + name, s.rig, biases, {}, name, -3, bias(name, resetValue(s.rig, "bias/" + name))});
        }
    }
    const Make aps = maker<Imx415ApsCtrl>();
    const std::vector<std::pair<std::string, Value>> frameSensorValues = {
        {"auto_exposure", true}, {"exposure_time", 20000}, {"auto_white_balance", true}, {"black_level_offset", 60},
        {"gain", 12.0f},         {"auto_gain", false},     {"camera_reset", 0}};
    for (const auto& [name, value] : frameSensorValues) {
        // Frame-sensor cases have no set-up and run on the IMX415 rig.
        all.push_back({"frame sensor " + name, imx415, aps, {}, name, value, frameSensor(name)});
    }
    return all;
}

// One case's rig, built once; every run starts from the device as it was before the tool was made.
class Bench {
public:
    // Members are initialised in declaration order (c, rig, start), so the snapshot is taken of
    // the rig just built.
    explicit Bench(const Case& c) : c(c), rig(c.rig()), start(rig.device->snapshot()) {}

    // A new tool over the restored device, with the case's set-up applied and the log emptied.
    std::shared_ptr<CameraTool> freshTool() {
        // Restoring first means each run sees the registers as they were before any tool was
        // built. The clear at the end empties the access log, so access indices count from the
        // call under test.
        rig.device->restore(start);
        auto tool = c.make(rig);
        for (const auto& [name, value] : c.setup) {
            EXPECT_TRUE(set(*tool, name, value)) << c.label << ": set-up " << name << " = " << text(value);
        }
        rig.clear();
        return tool;
    }

    // A reference: the Case must outlive the Bench, as it does in the loops over cases().
    const Case& c;
    ToolRig rig;

private:
    DeviceDouble::Snapshot start;
};

} // namespace

TEST(ToolAccessFailure, EverySetterStopsAtTheFailedAccessAndEveryGetterTellsTheTruth) {
    LogCapture logs;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        Bench bench(c);
        DeviceDouble& device = *bench.rig.device;
        auto healthy = bench.freshTool();
        ASSERT_TRUE(set(*healthy, c.parameter, c.value)) << c.label;
        // The healthy call's access count bounds k; each index is failed once, in its own fresh
        // run.
        const size_t accesses = device.log().size();
        ASSERT_GT(accesses, 0u) << c.label;
        c.check(device, *healthy, c.label + ", nothing failing");

        for (size_t k = 0; k < accesses; ++k) {
            auto tool = bench.freshTool();
            device.failAccess(k);
            const bool result = set(*tool, c.parameter, c.value);
            const std::vector<Access> log = device.log();
            // The run must reach access k for the failure to be injected at all.
            ASSERT_GT(log.size(), k) << c.label << ": access " << k << " was never made";
            const std::string context = c.label + ", access " + std::to_string(k) + " (" + toString(log[k]) + ")";
            EXPECT_FALSE(result) << context;
            // Exactly k + 1 accesses: the failed one is logged and nothing follows it.
            EXPECT_EQ(log.size(), k + 1) << context << ": accessed the device after the failure, last "
                                         << toString(log.back());
            c.check(device, *tool, context);
            // Empties the captured log between runs.
            logs.clear();
        }
    }
}

TEST(ToolAccessFailure, EventRateControlWritesNoTargetWhenThePeriodCannotBeRead) {
    struct Sensor {
        const char* label;
        ToolRig rig;
        const char* periodRegister;
        const char* targetRegister;
    };
    for (Sensor s : {Sensor{"IMX636", imx636(), "erc/reference_period", "erc/td_target_event_rate"},
                     Sensor{"GenX320", genx320(), "erc/ref_period_flavor", "erc/td_target_event_count"}}) {
        SCOPED_TRACE(s.label);
        std::shared_ptr<CameraTool> tool;
        if (std::string(s.label) == "IMX636") {
            tool = std::make_shared<Imx636EventRateControl>(s.rig.controller);
        } else {
            tool = std::make_shared<Genx320EventRateControl>(s.rig.controller);
        }
        ASSERT_TRUE(tool->setParam("enable", true));
        ASSERT_TRUE(tool->setParam("max_event_rate", 50));
        // Keeps the target the sensor runs for 50, to compare after the failed call.
        const uint32_t target = s.rig.device->peek(s.targetRegister);
        s.rig.clear();
        LogCapture log;
        // Makes the next read of the period register fail, so no new target can be derived.
        s.rig.device->failReads(1, s.rig.device->addressOf(s.periodRegister));
        EXPECT_FALSE(tool->setParam("max_event_rate", 100));
        EXPECT_TRUE(s.rig.device->writesTo(s.targetRegister).empty());
        EXPECT_EQ(s.rig.device->peek(s.targetRegister), target);
        EXPECT_TRUE(log.has(LOG_ERROR, std::string("Failed to read register ") + s.periodRegister + " (" +
                                           hex(s.rig.device->addressOf(s.periodRegister)) + ")"));
        int rate = 0;
        ASSERT_TRUE(tool->getParam("max_event_rate", rate));
        EXPECT_EQ(rate, 50) << "the rate the sensor still runs with";

        // Nor is a rate made up from a failed read.
        s.rig.device->failReads(1, s.rig.device->addressOf(s.targetRegister));
        rate = -1;
        // The getter refuses and leaves the output as it was.
        EXPECT_FALSE(tool->getParam("max_event_rate", rate));
        EXPECT_EQ(rate, -1);
    }
}

namespace {

// The value the getter of the case's parameter gives, when it gives one.
bool readBack(CameraTool& tool, const std::string& name, const Value& like, Value& out) {
    // Picks the getter overload by the type held in like and stores the result in out with that
    // type; on refusal out keeps what it held.
    return std::visit(
        [&](const auto& x) {
            std::decay_t<decltype(x)> value{};
            if (!tool.getParam(name, value)) {
                return false;
            }
            out = value;
            return true;
        },
        like);
}

} // namespace

// A write whose acknowledgement was lost may have landed: the setter says false, nothing is accessed
// after it, and every getter either says false or gives what the sensor holds, never the value before
// the call while the sensor runs the new one.
TEST(ToolAccessFailure, AWriteWhoseAcknowledgementWasLostLeavesNoGetterWithTheOldValueAsKnown) {
    LogCapture logs;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        Bench bench(c);
        DeviceDouble& device = *bench.rig.device;
        auto healthy = bench.freshTool();
        ASSERT_TRUE(set(*healthy, c.parameter, c.value));
        // The healthy call's log lists its accesses. Only writes can lose an acknowledgement, so
        // reads are skipped.
        const std::vector<Access> reference = device.log();
        for (size_t k = 0; k < reference.size(); ++k) {
            if (reference[k].kind != AccessKind::Write) {
                continue;
            }
            auto tool = bench.freshTool();
            // The write at k reaches the registers, but the tool is told it failed.
            device.loseAcknowledgement(k);
            const std::string context = c.label + ", acknowledgement of access " + std::to_string(k) + " (" +
                                        toString(reference[k]) + ") lost";
            EXPECT_FALSE(set(*tool, c.parameter, c.value)) << context;
            EXPECT_EQ(device.log().size(), k + 1) << context << ": accessed the device after the failure";
            c.check(device, *tool, context);
            logs.clear();
        }
    }
}

// After a failed setter (an access failing, or a write whose acknowledgement was lost), the same call
// again with the device answering says true and has done what was asked: the sensor holds the value,
// a filter that ran before runs again, and the getter gives the value asked for.
TEST(ToolAccessFailure, ARetryThatSaysTrueHasDoneWhatWasAsked) {
    LogCapture logs;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        Bench bench(c);
        DeviceDouble& device = *bench.rig.device;
        auto healthy = bench.freshTool();
        ASSERT_TRUE(set(*healthy, c.parameter, c.value));
        const size_t accesses = device.log().size();
        // Cases are classed by their labels.
        const bool afk = c.label.find("anti-flicker") != std::string::npos;
        const bool stc = c.label.find("trail filter") != std::string::npos;
        const auto pipeline = [&device](bool block, const char* reg) { return block ? device.peek(reg) : 0u; };
        // Whether the anti-flicker block runs after the healthy call.
        const uint32_t afkRuns = pipeline(afk, "afk/pipeline_control");
        // What a call that went through gives back (a bias setter clamps its value).
        Value asked = c.value;
        // asked starts as the value set and is replaced by what the healthy tool reads back, when
        // it reads one.
        const bool readable = readBack(*healthy, c.parameter, c.value, asked);
        for (size_t k = 0; k < accesses; ++k) {
            for (const bool landed : {false, true}) {
                auto tool = bench.freshTool();
                // Pipeline states after this run's set-up, before the failing call.
                const uint32_t afkBefore = pipeline(afk, "afk/pipeline_control");
                const uint32_t stcBefore = pipeline(stc, "stc/pipeline_control");
                if (landed) {
                    device.loseAcknowledgement(k);
                } else {
                    device.failAccess(k);
                }
                const std::string context =
                    c.label + ", access " + std::to_string(k) + (landed ? " acknowledgement lost" : " failed");
                set(*tool, c.parameter, c.value);
                ASSERT_TRUE(set(*tool, c.parameter, c.value)) << context << ": the retry";
                c.check(device, *tool, context + ", then retried");
                Value got = c.value;
                if (readable && readBack(*tool, c.parameter, c.value, got)) {
                    EXPECT_EQ(text(got), text(asked)) << context << ", then retried";
                }
                // A filter that ran before the call runs after the retry (unless the call switched it off).
                const bool switching = c.parameter == "enable";
                // The anti-flicker block must run after the retry only if it ran before the call
                // and also after the healthy call.
                if (!switching && afkBefore == 1 && afkRuns == 1) {
                    EXPECT_EQ(device.peek("afk/pipeline_control"), 1u) << context << ": anti-flicker left off";
                }
                if (!switching && stcBefore == 1) {
                    EXPECT_EQ(device.peek("stc/pipeline_control"), 1u) << context << ": trail filter left off";
                }
                logs.clear();
            }
        }
    }
}

namespace {

// One change of a running filter: what the sensor holds for the value asked, read from its registers.
struct FilterChange {
    std::string label;
    ToolRig (*rig)();
    Make make;
    std::string parameter;
    Value value;
    // Judges from the registers whether the filter runs the value asked.
    std::function<bool(const DeviceDouble&)> held;
    // Whether a value read from a tool built afresh over the sensor is the one asked: the block keeps a
    // frequency as a period that several frequencies give, so such a tool may name another of them.
    std::function<bool(const Value&)> describes;
};

std::vector<FilterChange> filterChanges() {
    std::vector<FilterChange> all;
    for (const bool g : {false, true}) {
        const std::string n = g ? "GenX320" : "IMX636";
        ToolRig (*rig)() = g ? genx320 : imx636;
        const char* param = g ? "afk/afk_param" : "afk/param";
        // Integer form of the period used by the anti-flicker check: 200 Hz gives 39 and 100 Hz
        // gives 78.
        const auto period = [](uint32_t hz) { return static_cast<uint32_t>(1000000 / hz) >> 7; };
        const Make afk = g ? maker<Genx320AntiFlicker>() : maker<Imx636AntiFlicker>();
        const std::vector<std::tuple<std::string, Value, std::function<bool(const DeviceDouble&)>>> afkChanges = {
            {"start_threshold", 3, [param](const DeviceDouble& d) { return d.peekField(param, "counter_high") == 3; }},
            {"stop_threshold", 2, [param](const DeviceDouble& d) { return d.peekField(param, "counter_low") == 2; }},
            {"high_frequency", 200,
             [period](const DeviceDouble& d) {
                 return d.peekField("afk/filter_period", "min_cutoff_period") == period(200);
             }},
            {"low_frequency", 100,
             [period](const DeviceDouble& d) {
                 return d.peekField("afk/filter_period", "max_cutoff_period") == period(100);
             }},
            {g ? "filter_mode" : "fliter_mode", std::string("Band pass"),
             [param](const DeviceDouble& d) { return d.peekField(param, "invert") == 1; }},
            // 25 % on: 12 sixteenths off.
            {"duty_cycle", 25.0f,
             [](const DeviceDouble& d) { return d.peekField("afk/filter_period", "inverted_duty_cycle") == 12; }},
        };
        for (const auto& [name, value, held] : afkChanges) {
            // By default a read value must equal the value asked.
            std::function<bool(const Value&)> describes = [value = value](const Value& v) { return v == value; };
            if (name.ends_with("_frequency")) {
                // Frequencies compare by period: 199 Hz gives 5025 >> 7 = 39, the same as 200 Hz,
                // so either passes.
                describes = [period, hz = std::get<int>(value)](const Value& v) {
                    return period(static_cast<uint32_t>(std::get<int>(v))) == period(static_cast<uint32_t>(hz));
                };
            }
            all.push_back({n + " anti-flicker " + name, rig, afk, name, value, held, describes});
        }
        const Make trail = g ? maker<Genx320EventTrailFilter>() : maker<Imx636EventTrailFilter>();
        // Expects trail alone enabled, with 45 stored as 45000.
        all.push_back({n + " trail filter threshold", rig, trail, "threshold", 45, [](const DeviceDouble& d) {
                           return d.peekField("stc/trail_param", "trail_enable") == 1 &&
                                  d.peekField("stc/stc_param", "stc_enable") == 0 &&
                                  d.peekField("stc/trail_param", "trail_threshold") == 45000;
                       },
                       [](const Value& v) { return v == Value(45); }});
        // Expects STC enabled with disable_stc_cut_trail set, trail disabled, and an STC threshold
        // of 10000.
        all.push_back({n + " trail filter type", rig, trail, "type", std::string("STC_KEEP_TRAIL"),
                       [](const DeviceDouble& d) {
                           return d.peekField("stc/stc_param", "stc_enable") == 1 &&
                                  d.peekField("stc/stc_param", "disable_stc_cut_trail") == 1 &&
                                  d.peekField("stc/trail_param", "trail_enable") == 0 &&
                                  d.peekField("stc/stc_param", "stc_threshold") == 10000;
                       },
                       [](const Value& v) { return v == Value(std::string("STC_KEEP_TRAIL")); }});
    }
    return all;
}

} // namespace

// A change to a running anti-flicker block or trail filter during which one access fails (or a write's
// acknowledgement is lost) says false; the same call again says true, and then the filter runs with the
// value asked for: the sensor's registers hold it, the getter gives it, and a tool built afresh over the
// sensor finds the filter running with it.
TEST(ToolAccessFailure, AFailedChangeOfARunningFilterRetriedLeavesItRunningWithTheValueAskedFor) {
    LogCapture logs;
    for (const FilterChange& f : filterChanges()) {
        SCOPED_TRACE(f.label);
        // Every change runs with the filter enabled by the set-up. The check stays empty, since
        // held and describes judge the result.
        const Case c{f.label, f.rig, f.make, {{"enable", true}}, f.parameter, f.value, {}};
        Bench bench(c);
        DeviceDouble& device = *bench.rig.device;
        auto healthy = bench.freshTool();
        ASSERT_EQ(device.peek(c.label.find("trail") != std::string::npos ? "stc/pipeline_control"
                                                                          : "afk/pipeline_control"),
                  1u)
            << "the filter runs before the change";
        // The value asked must differ from the one the filter runs, or held would pass without the
        // call.
        ASSERT_FALSE(f.held(device)) << "the value asked differs from the one the filter runs";
        ASSERT_TRUE(set(*healthy, c.parameter, c.value));
        ASSERT_TRUE(f.held(device));
        const size_t accesses = device.log().size();
        const std::string pipeline = c.label.find("trail") != std::string::npos ? "stc/pipeline_control"
                                                                                : "afk/pipeline_control";
        for (size_t k = 0; k < accesses; ++k) {
            for (const bool landed : {false, true}) {
                const std::string context =
                    c.label + ", access " + std::to_string(k) + (landed ? " acknowledgement lost" : " failed");
                auto tool = bench.freshTool();
                if (landed) {
                    device.loseAcknowledgement(k);
                } else {
                    device.failAccess(k);
                }
                // Each injected fault fails the first call; the retry must then succeed and leave
                // the filter running the new value.
                EXPECT_FALSE(set(*tool, c.parameter, c.value)) << context;
                ASSERT_TRUE(set(*tool, c.parameter, c.value)) << context << ": the retry";
                EXPECT_EQ(device.peek(pipeline), 1u) << context << ": the filter is left off";
                EXPECT_TRUE(f.held(device)) << context << ": the sensor runs another value";
                Value got = c.value;
                EXPECT_TRUE(readBack(*tool, c.parameter, c.value, got) && text(got) == text(c.value))
                    << context << ": the getter gives " << text(got);
                bool on = false;
                EXPECT_TRUE(tool->getParam("enable", on) && on) << context << ": the getter says off";
                // A new tool over the same device, without restore, reads the filter as the
                // registers leave it.
                auto fresh = c.make(bench.rig);
                Value found = c.value;
                EXPECT_TRUE(readBack(*fresh, c.parameter, c.value, found) && f.describes(found))
                    << context << ": a tool built over the sensor finds " << text(found);
                logs.clear();
            }
        }
    }
}

namespace {

// Another setter of the same filter, whose value differs from the case's and from the filter's own.
std::pair<std::string, Value> otherChange(const Case& c) {
    // For trail cases a threshold case changes the type instead, and any other trail case sets
    // threshold 25. For anti-flicker cases the setter is stop_threshold 1, or start_threshold 5
    // when the case itself sets stop_threshold.
    if (c.label.find("trail filter") != std::string::npos) {
        return c.parameter == "threshold" ? std::pair<std::string, Value>{"type", std::string("STC_CUT_TRAIL")}
                                          : std::pair<std::string, Value>{"threshold", 25};
    }
    return c.parameter == "stop_threshold" ? std::pair<std::string, Value>{"start_threshold", 5}
                                           : std::pair<std::string, Value>{"stop_threshold", 1};
}

// Every getter of the tool gives a value: nothing is left unknown, so an export would not be refused.
std::string unknownParameters(CameraTool& tool) {
    // Collects, separated by spaces, the names whose getter of the declared type refuses; an empty
    // result means every value is known.
    std::string unknown;
    for (const auto& [name, info] : tool.getAllParamInfo()) {
        bool ok = false;
        switch (info.type) {
        case BOOL: {
            bool v = false;
            ok = tool.getParam(name, v);
            break;
        }
        case INT: {
            int v = 0;
            ok = tool.getParam(name, v);
            break;
        }
        case FLOAT: {
            float v = 0;
            ok = tool.getParam(name, v);
            break;
        }
        default: {
            std::string v;
            ok = tool.getParam(name, v);
        }
        }
        if (!ok) {
            unknown += name + " ";
        }
    }
    return unknown;
}

} // namespace

// A failed setter of an anti-flicker block or trail filter (an access failing, or a write whose
// acknowledgement was lost: the switch of "enable" included), then another setter: it says true only
// having done its change on the filter as the sensor runs it, and then every getter gives what the
// sensor holds and none is left unknown (the change rewrote every setting, or the filter is off).
TEST(ToolAccessFailure, AnotherSetterAfterAFailedOneLeavesEveryValueKnownAndTrue) {
    LogCapture logs;
    for (const Case& c : cases()) {
        const bool afk = c.label.find("anti-flicker") != std::string::npos;
        const bool stc = c.label.find("trail filter") != std::string::npos;
        // Only anti-flicker and trail-filter cases have another setter in otherChange.
        if (!afk && !stc) {
            continue;
        }
        SCOPED_TRACE(c.label);
        Bench bench(c);
        DeviceDouble& device = *bench.rig.device;
        const auto [other, otherValue] = otherChange(c);
        auto healthy = bench.freshTool();
        ASSERT_TRUE(set(*healthy, c.parameter, c.value));
        const size_t accesses = device.log().size();
        for (size_t k = 0; k < accesses; ++k) {
            for (const bool landed : {false, true}) {
                const std::string context =
                    c.label + ", access " + std::to_string(k) + (landed ? " acknowledgement lost" : " failed");
                auto tool = bench.freshTool();
                if (landed) {
                    device.loseAcknowledgement(k);
                } else {
                    device.failAccess(k);
                }
                EXPECT_FALSE(set(*tool, c.parameter, c.value)) << context;
                // The second setter, with the device answering, must succeed on the filter as the
                // sensor now runs it.
                ASSERT_TRUE(set(*tool, other, otherValue)) << context << ": then " << other;
                c.check(device, *tool, context + ", then " + other);
                EXPECT_EQ(unknownParameters(*tool), "") << context << ", then " << other;
                logs.clear();
            }
        }
    }
}

// A filter an earlier program left running, whose block cannot be read while the tool is built: the
// next change reads it first, then restarts it with that change and the settings it ran.
TEST(ToolAccessFailure, AFilterThatCouldNotBeReadWhenTheToolWasBuiltIsReadAtTheNextChange) {
    LogCapture logs;
    for (const bool g : {false, true}) {
        SCOPED_TRACE(g ? "GenX320" : "IMX636");
        {
            ToolRig rig = g ? genx320() : imx636();
            // An earlier tool leaves the trail filter running STC_KEEP_TRAIL at threshold 30.
            std::shared_ptr<CameraTool> earlier = g ? maker<Genx320EventTrailFilter>()(rig) : maker<Imx636EventTrailFilter>()(rig);
            ASSERT_TRUE(earlier->setParam("type", std::string("STC_KEEP_TRAIL")));
            ASSERT_TRUE(earlier->setParam("threshold", 30));
            ASSERT_TRUE(earlier->setParam("enable", true));
            // The next read of the pipeline register fails; the new tool's construction is what
            // makes it.
            rig.device->failReads(1, rig.device->addressOf("stc/pipeline_control"));
            std::shared_ptr<CameraTool> trail = g ? maker<Genx320EventTrailFilter>()(rig) : maker<Imx636EventTrailFilter>()(rig);
            rig.clear();
            // The first change must read the filter and restart it: threshold 20, stored as 20000,
            // with the earlier type kept.
            ASSERT_TRUE(trail->setParam("threshold", 20));
            EXPECT_FALSE(rig.device->writes().empty()) << "a true with nothing written";
            EXPECT_EQ(rig.device->peek("stc/pipeline_control"), 1u);
            EXPECT_EQ(rig.device->peekField("stc/stc_param", "stc_threshold"), 20000u);
            EXPECT_EQ(rig.device->peekField("stc/stc_param", "disable_stc_cut_trail"), 1u) << "the type it ran, kept";
            trailFilter()(*rig.device, *trail, "trail filter");
            EXPECT_EQ(unknownParameters(*trail), "");
        }
        {
            ToolRig rig = g ? genx320() : imx636();
            const char* param = g ? "afk/afk_param" : "afk/param";
            // An earlier tool leaves anti-flicker running with start threshold 3 and band pass.
            std::shared_ptr<CameraTool> earlier = g ? maker<Genx320AntiFlicker>()(rig) : maker<Imx636AntiFlicker>()(rig);
            ASSERT_TRUE(earlier->setParam("start_threshold", 3));
            ASSERT_TRUE(earlier->setParam(g ? "filter_mode" : "fliter_mode", std::string("Band pass")));
            ASSERT_TRUE(earlier->setParam("enable", true));
            rig.device->failReads(1, rig.device->addressOf("afk/pipeline_control"));
            std::shared_ptr<CameraTool> afk = g ? maker<Genx320AntiFlicker>()(rig) : maker<Imx636AntiFlicker>()(rig);
            // The change of the stop threshold to 1 must keep the start threshold and band the
            // block ran.
            ASSERT_TRUE(afk->setParam("stop_threshold", 1));
            EXPECT_EQ(rig.device->peek("afk/pipeline_control"), 1u);
            EXPECT_EQ(rig.device->peekField(param, "counter_low"), 1u);
            EXPECT_EQ(rig.device->peekField(param, "counter_high"), 3u) << "the start threshold it ran, kept";
            EXPECT_EQ(rig.device->peekField(param, "invert"), 1u) << "the band it ran, kept";
            antiFlicker(g)(*rig.device, *afk, "anti-flicker");
            EXPECT_EQ(unknownParameters(*afk), "");
        }
    }
}
