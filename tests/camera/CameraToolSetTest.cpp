/*
 * Checks that a CameraToolSet holds one shared tool per ToolType, and that createEventCameraTools
 * builds the sensor-specific class for each type. The register traffic of that build must equal
 * the traffic of constructing the tools one at a time in a fixed order. It also checks how lookups
 * by type and by name log, return null or throw; how addTool handles a duplicate; that copies
 * share the tools; and that a build after a failed one replaces every tool. Register traffic is
 * read from the DeviceDouble log set up through ToolSetRig, and the helpers below build the
 * reference logs and a partial register table.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "QuelnorHal/camera/tools/AntiFlicker/Genx320AntiFlicker.h"
#include "QuelnorHal/camera/tools/AntiFlicker/Imx636AntiFlicker.h"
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
#include "ToolSetRig.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

// Indexed by ToolType value: the first test compares infos[i].name with entry i, so this order
// must follow the order in which getAllToolsInfo reports the types, from 0 to 6.
const std::vector<std::string> TOOL_NAMES_BY_TYPE = {"Biases",           "TriggerIn",        "Sync", "AntiFlicker",
                                                     "EventTrailFilter", "EventRateControl", "ROI"};

// dynamic_pointer_cast succeeds for Tool itself or any class derived from it, and yields null for
// a null tool, so a missing tool makes the check false instead of crashing.
template <typename Tool>
bool isA(const std::shared_ptr<CameraTool>& tool) {
    return std::dynamic_pointer_cast<Tool>(tool) != nullptr;
}

// The accesses that building the tools one by one, in the given order, makes on a fresh device.
template <typename... Tools>
std::vector<Access> accessesOfBuilding(bool genx320) {
    // A new device for each call, with the register table and size chosen by the flag, so the log
    // holds only the accesses of this one build and none from earlier calls.
    auto device = std::make_shared<DeviceDouble>(genx320 ? GENX320_REGISTER_MAP : IMX636_REGISTER_MAP,
                                                 genx320 ? GENX320_REGISTER_MAP_SIZE : IMX636_REGISTER_MAP_SIZE);
    // The test compares this log with a rig's whole log, so the device and controller are prepared
    // with the same ToolSetRig helpers the rig is built from.
    ToolSetRig::makeResponsive(*device, genx320);
    auto controller = ToolSetRig::controllerFor(device, genx320);
    // keep holds every tool alive until the log has been read. The comma fold on the next line
    // evaluates left to right, so the tools are constructed in template-argument order and the
    // caller's list is the expected creation order.
    std::vector<std::shared_ptr<CameraTool>> keep;
    (keep.push_back(std::make_shared<Tools>(controller)), ...);
    return device->log();
}

// The rows of the IMX636 table for the registers whose names start with `prefix`, with their fields.
std::vector<RegisterInfo> imx636RowsStartingWith(const std::string& prefix) {
    // Rows are collected in table order, so each register row is followed by its own field rows.
    std::vector<RegisterInfo> rows;
    // Starts false, so field rows that come before the first register row are left out.
    bool keep = false;
    // Walks the whole IMX636_REGISTER_MAP by index up to IMX636_REGISTER_MAP_SIZE, so every row is
    // seen once, in table order.
    for (uint32_t i = 0; i < IMX636_REGISTER_MAP_SIZE; ++i) {
        const RegisterInfo& row = IMX636_REGISTER_MAP[i];
        // keep changes only on register rows, so each field row follows the decision made for the
        // register above it. For example, the fields under "bias/bias_diff_on" are kept with it,
        // and the fields of the next register that lacks the prefix are dropped.
        if (row.type == RegisterInfo::REGISTER) {
            // rfind with start position 0 can only match at index 0, so this is a starts-with
            // test.
            keep = std::string(row.name).rfind(prefix, 0) == 0;
        }
        if (keep) {
            rows.push_back(row);
        }
    }
    return rows;
}

} // namespace

TEST(CameraToolSet, EventCameraToolsOnePerTypeForTheSensor) {
    {
        auto rig = ToolSetRig::imx636();
        const auto infos = rig.tools.getAllToolsInfo();
        // ASSERT rather than EXPECT, because the loop and the name table both index up to seven
        // entries.
        ASSERT_EQ(infos.size(), 7u);
        for (size_t i = 0; i < infos.size(); ++i) {
            // Entry i must carry type i, so the list comes back ordered by enum value.
            EXPECT_EQ(infos[i].type, static_cast<ToolType>(i));
            EXPECT_EQ(infos[i].name, TOOL_NAMES_BY_TYPE[i]);
        }
        // Each type must resolve to the imx636 class for that type, not just to some CameraTool.
        EXPECT_TRUE(isA<Imx636Biases>(rig.tools.getTool(BIAS)));
        EXPECT_TRUE(isA<Imx636TriggerIn>(rig.tools.getTool(TRIGGER_IN)));
        EXPECT_TRUE(isA<Imx636Sync>(rig.tools.getTool(SYNC)));
        EXPECT_TRUE(isA<Imx636AntiFlicker>(rig.tools.getTool(ANTI_FLICKER)));
        EXPECT_TRUE(isA<Imx636EventTrailFilter>(rig.tools.getTool(EVENT_TRAIL_FILTER)));
        EXPECT_TRUE(isA<Imx636EventRateControl>(rig.tools.getTool(EVENT_RATE_CONTROL)));
        EXPECT_TRUE(isA<Imx636ROI>(rig.tools.getTool(ROI)));
    }
    {
        // Same count and names for the genx320 rig, each type resolving to its genx320 class.
        auto rig = ToolSetRig::genx320();
        const auto infos = rig.tools.getAllToolsInfo();
        ASSERT_EQ(infos.size(), 7u);
        for (size_t i = 0; i < infos.size(); ++i) {
            EXPECT_EQ(infos[i].name, TOOL_NAMES_BY_TYPE[i]);
        }
        EXPECT_TRUE(isA<Genx320Biases>(rig.tools.getTool(BIAS)));
        EXPECT_TRUE(isA<Genx320TriggerIn>(rig.tools.getTool(TRIGGER_IN)));
        EXPECT_TRUE(isA<Genx320Sync>(rig.tools.getTool(SYNC)));
        EXPECT_TRUE(isA<Genx320AntiFlicker>(rig.tools.getTool(ANTI_FLICKER)));
        EXPECT_TRUE(isA<Genx320EventTrailFilter>(rig.tools.getTool(EVENT_TRAIL_FILTER)));
        EXPECT_TRUE(isA<Genx320EventRateControl>(rig.tools.getTool(EVENT_RATE_CONTROL)));
        EXPECT_TRUE(isA<Genx320ROI>(rig.tools.getTool(ROI)));
    }
}

// The rig's construction log must equal a reference built from a fresh device in the order listed
// below, which differs from the enum order.
TEST(CameraToolSet, ToolsTalkToTheSensorInCreationOrder) {
    // Biases, trigger-in, anti-flicker, event-rate control, trail filter, ROI, sync.
    {
        auto rig = ToolSetRig::imx636();
        const auto expected = accessesOfBuilding<Imx636Biases, Imx636TriggerIn, Imx636AntiFlicker,
                                                 Imx636EventRateControl, Imx636EventTrailFilter, Imx636ROI, Imx636Sync>(
            false);
        // Guards against a vacuous pass: two empty logs would compare equal.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(rig.device->log(), expected);
    }
    {
        auto rig = ToolSetRig::genx320();
        const auto expected =
            accessesOfBuilding<Genx320Biases, Genx320TriggerIn, Genx320AntiFlicker, Genx320EventRateControl,
                               Genx320EventTrailFilter, Genx320ROI, Genx320Sync>(true);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(rig.device->log(), expected);
    }
}

TEST(CameraToolSet, ToolAccessByTypeAndByName) {
    auto rig = ToolSetRig::imx636();
    LogCapture log;
    // Lookup by name returns the very same shared pointer as lookup by type.
    EXPECT_EQ(rig.tools.getTool("ROI"), rig.tools.getTool(ROI));
    EXPECT_EQ(rig.tools.getTool("Biases"), rig.tools.getTool(BIAS));
    // A name differing only in case finds nothing.
    EXPECT_EQ(rig.tools.getTool("roi"), nullptr) << "names compare exactly";
    EXPECT_EQ(rig.tools.getTool(""), nullptr);
    EXPECT_EQ(rig.tools.getToolInfo(SYNC).name, "Sync");
    // LogCapture is attached before the lookups, so every line they emit is counted.
    EXPECT_EQ(log.countAt(LOG_ERROR), 0) << "a name that finds nothing is not an error";
    EXPECT_EQ(log.count(LOG_WARN, "Tool not found: roi"), 1) << "but a warning that names it";
    // Exactly one match even though the roi line starts with the same text, so count compares
    // whole lines here; this line comes from the empty-name lookup.
    EXPECT_EQ(log.count(LOG_WARN, "Tool not found: "), 1);

    // A type with no tool in the set gives null from getTool and logs at ERROR with the enum's
    // name, unlike the WARN of a name lookup.
    EXPECT_EQ(rig.tools.getTool(APS_CTRL), nullptr);
    EXPECT_EQ(log.count(LOG_ERROR, "Tool not found: APS_CTRL"), 1);
    // getToolInfo has no null to return, so a missing type throws runtime_error with the same text
    // and logs the same error again. That brings the count to 2.
    try {
        rig.tools.getToolInfo(APS_CTRL);
        FAIL() << "expected a throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tool not found: APS_CTRL");
    }
    EXPECT_EQ(log.count(LOG_ERROR, "Tool not found: APS_CTRL"), 2);
}

TEST(CameraToolSet, EmptySetAndAddedTools) {
    // A default-constructed set is empty, and getToolInfo on it throws as it does for any missing
    // type.
    CameraToolSet tools;
    EXPECT_TRUE(tools.getAllToolsInfo().empty());
    EXPECT_THROW(tools.getToolInfo(BIAS), std::runtime_error);

    auto rig = ToolSetRig::imx636();
    // Two distinct tool objects over the same controller, so the checks below can tell which one
    // the set kept.
    auto first = std::make_shared<Imx636ROI>(rig.controller);
    auto second = std::make_shared<Imx636ROI>(rig.controller);
    // addTool returns true only when the type was free. A second add for the same type returns
    // false and leaves the first tool in place.
    EXPECT_TRUE(tools.addTool(ROI, first));
    EXPECT_FALSE(tools.addTool(ROI, second)) << "the tool already there stays";
    EXPECT_EQ(tools.getTool(ROI), first);

    // Copying the set copies the map of shared pointers, so both sets point to the same tool
    // object. Clearing one set leaves the other's entries intact.
    CameraToolSet copy = tools;
    EXPECT_EQ(copy.getTool(ROI), first) << "copies share the tools";
    tools.clear();
    EXPECT_TRUE(tools.getAllToolsInfo().empty());
    EXPECT_EQ(copy.getTool(ROI), first);
}

TEST(CameraToolSet, EachBuildStartsCleanSoNoToolStaysOnAnEarlierController) {
    // First attempt over a controller whose map knows only the bias registers: the biases are built,
    // the trigger-in tool's first register access throws.
    auto partialRows = imx636RowsStartingWith("bias/");
    auto deviceA = std::make_shared<DeviceDouble>(IMX636_REGISTER_MAP, IMX636_REGISTER_MAP_SIZE);
    // The controller is handed the partial table, not IMX636_REGISTER_MAP, while the device double
    // is given the full map.
    auto controllerA = std::make_shared<RegisterController>(deviceA, partialRows.data(),
                                                            static_cast<uint32_t>(partialRows.size()), "PSEE/IMX636/");
    CameraToolSet tools;
    // Biases come first in the creation order, so one tool exists when the trigger-in tool throws.
    EXPECT_THROW(tools.createEventCameraTools(controllerA, false), std::runtime_error);
    const auto afterFailure = tools.getAllToolsInfo();
    ASSERT_EQ(afterFailure.size(), 1u) << "the tools built before the throw stay";
    const auto oldBiases = tools.getTool(BIAS);

    // Second attempt over the camera's new controller: every tool is new and talks to the new device.
    auto rig = ToolSetRig::imx636();
    // The second build runs over a different controller. It must end with all seven tools and a
    // new Biases object, so the set was emptied before building instead of keeping the one left
    // from the failed attempt.
    tools.createEventCameraTools(rig.controller, false);
    ASSERT_EQ(tools.getAllToolsInfo().size(), 7u);
    EXPECT_NE(tools.getTool(BIAS), oldBiases);

    // Both logs are cleared, so a single setParam's traffic can be checked: none on the old
    // device, and exactly one write to the register on the new one.
    deviceA->clearLog();
    rig.device->clearLog();
    EXPECT_TRUE(tools.getTool(BIAS)->setParam("bias_diff_on", 5));
    EXPECT_TRUE(deviceA->log().empty());
    EXPECT_EQ(rig.device->writesTo("bias/bias_diff_on").size(), 1u);
}
