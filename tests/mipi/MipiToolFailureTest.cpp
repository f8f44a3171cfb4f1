// The event sensor's tools over the MIPI camera's I2C bus (the simulated board): a transfer the bus
// does not carry fails the setter that made it, whichever transfer of the setter it is, with nothing
// sent after it and nothing kept: no getter gives the value the setter was refused unless the sensor
// holds it.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "LogCapture.h"
#include "MipiBoard.h"
#include "QuelnorDriver/sensor/Imx636RegisterMap.h"
#include "QuelnorHal/camera/tools/AntiFlicker/Imx636AntiFlicker.h"
#include "QuelnorHal/camera/tools/EventRateControl/Imx636EventRateControl.h"
#include "QuelnorHal/camera/tools/EventTrailFilter/Imx636EventTrailFilter.h"
#include "QuelnorHal/camera/tools/biases/Imx636Biases.h"
#include "QuelnorHal/camera/tools/roi/Imx636Roi.h"
#include "QuelnorHal/camera/tools/trigger/Imx636Sync.h"
#include "QuelnorHal/camera/tools/trigger/Imx636TriggerIn.h"
#include "QuelnorHal/register/RegisterController.h"
#include "QuelnorHal/register/RegisterMap.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

using Value = std::variant<bool, int, float, std::string>;

std::string text(const Value& v) {
    std::ostringstream out;
    std::visit([&out](const auto& x) { out << std::boolalpha << x; }, v);
    return out.str();
}

bool set(CameraTool& tool, const std::string& name, const Value& v) {
    return std::visit([&](const auto& x) { return tool.setParam(name, x); }, v);
}

// The getter's value, when it gives one.
bool get(CameraTool& tool, const std::string& name, const Value& like, Value& out) {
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

using Make = std::function<std::shared_ptr<CameraTool>(const std::shared_ptr<RegisterController>&)>;

template <class T>
Make maker() {
    return [](const std::shared_ptr<RegisterController>& controller) { return std::make_shared<T>(controller); };
}

struct Case {
    std::string label;
    Make make;
    std::vector<std::pair<std::string, Value>> setup;
    std::string parameter;
    Value value; // differs from what the set-up leaves
};

std::vector<Case> cases() {
    const Make biases = maker<Imx636Biases>();
    const Make afk = maker<Imx636AntiFlicker>();
    const Make trail = maker<Imx636EventTrailFilter>();
    const Make roi = maker<Imx636ROI>();
    const Make erc = maker<Imx636EventRateControl>();
    std::vector<Case> all = {
        {"bias_hpf", biases, {}, "bias_hpf", 40},
        {"bias_diff_on", biases, {}, "bias_diff_on", 30},
        {"trigger-in on", maker<Imx636TriggerIn>(), {{"enable", false}}, "enable", true},
        {"sync MASTER", maker<Imx636Sync>(), {{"mode", std::string("SLAVE")}}, "mode", std::string("MASTER")},
        {"anti-flicker on", afk, {}, "enable", true},
        {"anti-flicker off", afk, {{"enable", true}}, "enable", false},
        {"anti-flicker start threshold while on", afk, {{"enable", true}}, "start_threshold", 3},
        {"anti-flicker band while on", afk, {{"enable", true}}, "fliter_mode", std::string("Band pass")},
        {"trail filter on", trail, {}, "enable", true},
        {"trail filter off", trail, {{"enable", true}}, "enable", false},
        {"trail filter threshold while on", trail, {{"enable", true}}, "threshold", 20},
        {"trail filter type while on", trail, {{"enable", true}}, "type", std::string("STC_CUT_TRAIL")},
        {"ROI on", roi, {{"width", 200}, {"height", 100}}, "enable", true},
        {"ROI x while on", roi, {{"width", 200}, {"height", 100}, {"enable", true}}, "x", 100},
        {"RONI width while on", roi, {{"mode", std::string("RONI")}, {"width", 300}, {"enable", true}}, "width", 200},
        {"event-rate control on", erc, {{"enable", false}}, "enable", true},
        {"event-rate control rate while on", erc, {{"enable", true}}, "max_event_rate", 50},
    };
    return all;
}

// The board with its sensor answering the done flags the tools wait for, and the sensor's controller.
struct Rig {
    MipiBoard board;
    std::shared_ptr<RegisterController> controller;

    Rig() {
        const RegisterMap map(IMX636_REGISTER_MAP, IMX636_REGISTER_MAP_SIZE, "PSEE/IMX636/");
        for (const auto& [reg, field] : {std::pair<const char*, const char*>{"roi_win_ctrl", "roi_win_done"},
                                         {"afk/initialization", "afk_flag_init_done"},
                                         {"stc/initialization", "stc_flag_init_done"}}) {
            board.sensor->setDoneBits(map[reg].get_address(), map[reg][field].get_mask(), 4);
        }
        controller = std::make_shared<RegisterController>(board.makeInterface(), IMX636_REGISTER_MAP,
                                                          IMX636_REGISTER_MAP_SIZE, "PSEE/IMX636/");
    }

    // The case's tool with its set-up applied, and the bus's record emptied.
    std::shared_ptr<CameraTool> tool(const Case& c) {
        auto made = c.make(controller);
        for (const auto& [name, value] : c.setup) {
            EXPECT_TRUE(set(*made, name, value)) << c.label << ": set-up " << name;
        }
        board.registerBus->clearTransfers();
        return made;
    }
};

} // namespace

TEST(MipiToolFailure, EverySetterFailsAtAFailedTransferAndKeepsNothing) {
    LogCapture logs;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        size_t transfers = 0;
        {
            Rig rig;
            auto tool = rig.tool(c);
            ASSERT_TRUE(set(*tool, c.parameter, c.value));
            transfers = rig.board.registerBus->transfers().size();
            ASSERT_GT(transfers, 0u);
        }
        for (size_t k = 0; k < transfers; ++k) {
            const std::string context = c.label + ", transfer " + std::to_string(k) + " failing";
            Rig rig;
            auto tool = rig.tool(c);
            rig.board.registerBus->failTransferAfter(static_cast<int>(k), EREMOTEIO);
            EXPECT_FALSE(set(*tool, c.parameter, c.value)) << context;
            EXPECT_EQ(rig.board.registerBus->transfers().size(), k) << context << ": transfers after the failure";
            // The getter may give the value only when the sensor holds it (a write that went through
            // before the failed one): a tool built afresh over the sensor finds it there too.
            Value got = c.value;
            if (get(*tool, c.parameter, c.value, got) && text(got) == text(c.value)) {
                auto fresh = c.make(rig.controller);
                Value found = c.value;
                EXPECT_TRUE(get(*fresh, c.parameter, c.value, found) && text(found) == text(c.value))
                    << context << ": the refused value is kept";
            }
            logs.clear();
        }
    }
}

// The sensor gone from the bus: no setter says true.
TEST(MipiToolFailure, WithTheSensorGoneEverySetterFails) {
    LogCapture logs;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        Rig rig;
        auto tool = rig.tool(c);
        rig.board.registerBus->removeDevice(rig.board.config.registerTarget.slaveAddress);
        EXPECT_FALSE(set(*tool, c.parameter, c.value));
    }
}

// The issue's own three: a failed write leaves the register, the block and the getter as they were.
TEST(MipiToolFailure, AFailedWriteChangesNeitherTheSensorNorTheGetter) {
    LogCapture logs;
    const RegisterMap map(IMX636_REGISTER_MAP, IMX636_REGISTER_MAP_SIZE, "PSEE/IMX636/");
    {
        Rig rig;
        Imx636Biases biases(rig.controller);
        const uint32_t before = rig.board.sensor->peekValue(map["bias/bias_hpf"].get_address(), 4);
        rig.board.registerBus->failNextTransfers(1, EREMOTEIO);
        EXPECT_FALSE(biases.setParam("bias_hpf", 40));
        EXPECT_EQ(rig.board.sensor->peekValue(map["bias/bias_hpf"].get_address(), 4), before);
        int offset = -1;
        ASSERT_TRUE(biases.getParam("bias_hpf", offset));
        EXPECT_EQ(offset, 0);
    }
    for (const char* block : {"afk/", "stc/"}) {
        SCOPED_TRACE(block);
        Rig rig;
        std::shared_ptr<CameraTool> tool = std::string(block) == "afk/" ? rig.tool(cases()[4]) : rig.tool(cases()[8]);
        ASSERT_TRUE(tool->setParam("enable", true));
        rig.board.registerBus->failNextTransfers(1, EREMOTEIO);
        EXPECT_FALSE(tool->setParam("enable", false));
        EXPECT_EQ(rig.board.sensor->peekValue(map[std::string(block) + "pipeline_control"].get_address(), 4), 1u)
            << "the block still runs";
        bool on = false;
        if (tool->getParam("enable", on)) {
            EXPECT_TRUE(on);
        }
    }
}
