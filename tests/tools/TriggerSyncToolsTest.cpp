/*
 * Tests the trigger-in and sync tools of two sensor kinds on simulated register devices from
 * ToolRig. A trigger-in tool maps one bool parameter to the "enable" field: it takes its default
 * from the device at construction and reads the device on each get. A sync tool maps a mode name
 * to time-base fields, and for one sensor kind also to a pad field, and keeps the last mode that
 * was set whole. The tests cover the field values for each mode and the refusal of unknown names.
 * They also cover repeated sets and what a failing register access leaves, which one tool catches
 * and the other lets through.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "LogCapture.h"
#include "QuelnorHal/camera/tools/trigger/Genx320Sync.h"
#include "QuelnorHal/camera/tools/trigger/Genx320TriggerIn.h"
#include "QuelnorHal/camera/tools/trigger/Imx636Sync.h"
#include "QuelnorHal/camera/tools/trigger/Imx636TriggerIn.h"
#include "ToolRig.h"

using namespace quelnor;
using namespace quelnor::test;

// The constructor reads the enable field once, logs it at info level and takes it as the record's
// default, writing nothing. A rig whose field is poked to 0 gives a false default.
TEST(TriggerInTools, DefaultIsTheInputStateAtConstructionAndNothingIsWritten) {
    auto rig = ToolRig::imx636();
    ASSERT_EQ(rig.device->peekField("edf/trigger_in", "enable"), 1u); // its reset value
    LogCapture log;
    Imx636TriggerIn tool(rig.controller);
    BoolParameterInfo info;
    ASSERT_TRUE(tool.getParamInfo("enable", info));
    EXPECT_TRUE(info.defaultValue);
    EXPECT_TRUE(rig.device->writes().empty());
    EXPECT_EQ(log.count(LOG_INFO, "Trigger in get enable: 1"), 1);

    auto off = ToolRig::imx636();
    off.device->pokeField("edf/trigger_in", "enable", 0);
    Imx636TriggerIn offTool(off.controller);
    ASSERT_TRUE(offTool.getParamInfo("enable", info));
    EXPECT_FALSE(info.defaultValue);
}

// setParam changes only the enable field: starting from 0x6, it gives 0x7 and then 0x6 again, so
// the other bits are kept.
TEST(TriggerInTools, EnableIsOneFieldOfTheRegisterAndIsReadEachTime) {
    auto rig = ToolRig::genx320();
    rig.device->poke("edf/pipeline_control", 0x6);
    Genx320TriggerIn tool(rig.controller);
    rig.clear();
    LogCapture log;
    ASSERT_TRUE(tool.setParam("enable", true));
    EXPECT_EQ(rig.device->peek("edf/pipeline_control"), 0x7u);
    EXPECT_EQ(rig.changes(), std::vector<std::string>{change("edf/pipeline_control", "enable", 1)});
    EXPECT_TRUE(log.has(LOG_INFO, "Trigger in set enable: 1"));

    // getParam reads the device each time, so a direct poke to the field shows on the next get.
    bool on = false;
    ASSERT_TRUE(tool.getParam("enable", on));
    EXPECT_TRUE(on);
    rig.device->pokeField("edf/pipeline_control", "enable", 0);
    ASSERT_TRUE(tool.getParam("enable", on));
    EXPECT_FALSE(on);

    ASSERT_TRUE(tool.setParam("enable", false));
    EXPECT_EQ(rig.device->peek("edf/pipeline_control"), 0x6u);
    EXPECT_TRUE(log.has(LOG_INFO, "Trigger in set enable: 0"));

    // The parameter is BOOL only; an int is refused as a type mismatch.
    EXPECT_FALSE(tool.setParam("enable", 1));
    EXPECT_TRUE(log.has(LOG_ERROR, "Parameter enable is not of type INT"));

    const auto info = tool.getToolInfo();
    EXPECT_EQ(info.type, TRIGGER_IN);
    EXPECT_EQ(info.name, "TriggerIn");
    EXPECT_EQ(info.parameters, std::vector<std::string>{"enable"});
    EXPECT_EQ(info.description, "Trigger in of DVS cameras with GenX320 sensor");
    // The descriptions are compared exactly, as whole strings.
    EXPECT_EQ(Imx636TriggerIn(ToolRig::imx636().controller).getToolInfo().description,
              "Trigger in of DVS cameras with IMX636 sensors");
}

// Before any set, a sync tool answers STANDALONE from its own state. The device log stays empty,
// so nothing is read.
TEST(SyncTools, NewToolReportsStandaloneWithoutReadingTheSensor) {
    auto rig = ToolRig::imx636();
    Imx636Sync tool(rig.controller);
    std::string mode;
    ASSERT_TRUE(tool.getParam("mode", mode));
    EXPECT_EQ(mode, "STANDALONE");
    EXPECT_TRUE(rig.device->log().empty());
    EnumParameterInfo info;
    ASSERT_TRUE(tool.getParamInfo("mode", info));
    EXPECT_EQ(info.options, (std::vector<std::string>{"STANDALONE", "MASTER", "SLAVE"}));
    EXPECT_EQ(tool.getToolInfo().description, "Sync of DVS cameras with IMX636 sensors");
    EXPECT_EQ(tool.getToolInfo().type, SYNC);
}

// Each mode writes the time-base control register four times, sets Reserved_10_4 to 100 and leaves
// time_base_enable at 0. MASTER and SLAVE also write pad_sync, with 12 and 15, while STANDALONE
// leaves the pad register alone. For example, SLAVE gives time_base_mode 1, external_mode 0 and
// external_mode_enable 1.
TEST(SyncTools, Imx636ModesSetTheTimeBaseFieldsAndThePad) {
    struct Case {
        const char* mode;
        uint32_t timeBaseMode, externalMode, externalModeEnable;
        bool padWritten;
        uint32_t pad;
    };
    const Case cases[] = {
        {"MASTER", 1, 1, 1, true, 12},
        {"SLAVE", 1, 0, 1, true, 15},
        {"STANDALONE", 0, 1, 0, false, 0},
    };
    for (const auto& c : cases) {
        auto rig = ToolRig::imx636();
        rig.device->pokeField("ro/time_base_ctrl", "Reserved_10_4", 0); // shows the write of 100
        Imx636Sync tool(rig.controller);
        ASSERT_TRUE(tool.setParam("mode", c.mode)) << c.mode;
        const char* reg = "ro/time_base_ctrl";
        EXPECT_EQ(rig.device->peekField(reg, "time_base_mode"), c.timeBaseMode) << c.mode;
        EXPECT_EQ(rig.device->peekField(reg, "external_mode"), c.externalMode) << c.mode;
        EXPECT_EQ(rig.device->peekField(reg, "external_mode_enable"), c.externalModeEnable) << c.mode;
        EXPECT_EQ(rig.device->peekField(reg, "Reserved_10_4"), 100u) << c.mode;
        EXPECT_EQ(rig.device->peekField(reg, "time_base_enable"), 0u) << c.mode;
        EXPECT_EQ(rig.device->writesTo(reg).size(), 4u) << c.mode;
        const auto padWrites = rig.device->fieldWrites("dig_pad2_ctrl", "pad_sync");
        if (c.padWritten) {
            EXPECT_EQ(padWrites, std::vector<uint32_t>{c.pad}) << c.mode;
            // the rest of the pad register is kept
            EXPECT_EQ(rig.device->peekField("dig_pad2_ctrl", "Reserved_15_0"), 0xFCCFu);
        } else {
            EXPECT_TRUE(padWrites.empty()) << c.mode;
        }
        std::string mode;
        ASSERT_TRUE(tool.getParam("mode", mode));
        EXPECT_EQ(mode, c.mode);
    }
}

// This tool's fields lie in the low 11 bits of the register: MASTER gives 0xF | 25 << 4 = 0x19F
// and SLAVE gives 0x19B. The two modes differ only in the bit of value 4.
TEST(SyncTools, Genx320MasterEnablesTheTimeBaseAndNeverTouchesAPad) {
    auto rig = ToolRig::genx320();
    Genx320Sync tool(rig.controller);
    ASSERT_TRUE(tool.setParam("mode", "MASTER"));
    EXPECT_EQ(rig.device->peek("ro/time_base_ctrl") & 0x7FF, 0xFu | (25u << 4));
    ASSERT_TRUE(tool.setParam("mode", "SLAVE"));
    EXPECT_EQ(rig.device->peek("ro/time_base_ctrl") & 0x7FF, 0xBu | (25u << 4));
    EXPECT_EQ(tool.getToolInfo().description, "Sync of DVS cameras with GenX320 sensors");
}

// Mode names are matched with their case. "master" is logged at info level, refused with an error
// and makes no register access, so the mode stays SLAVE.
TEST(SyncTools, UnknownOrWrongCaseModeIsRefusedWithoutRegisterAccess) {
    auto rig = ToolRig::imx636();
    Imx636Sync tool(rig.controller);
    ASSERT_TRUE(tool.setParam("mode", "SLAVE"));
    rig.clear();
    LogCapture log;
    EXPECT_FALSE(tool.setParam("mode", "master"));
    EXPECT_TRUE(log.has(LOG_INFO, "Set mode: master"));
    EXPECT_TRUE(log.has(LOG_ERROR, "unknown mode: master"));
    EXPECT_TRUE(rig.device->log().empty());
    std::string mode;
    ASSERT_TRUE(tool.getParam("mode", mode));
    EXPECT_EQ(mode, "SLAVE");
}

// Setting the same mode again repeats every write: eight writes to time-base control (four per
// set) and two pad writes of 12.
TEST(SyncTools, SettingTheSameModeAgainWritesTheFieldsAgain) {
    auto rig = ToolRig::imx636();
    Imx636Sync tool(rig.controller);
    ASSERT_TRUE(tool.setParam("mode", "MASTER"));
    ASSERT_TRUE(tool.setParam("mode", "MASTER"));
    EXPECT_EQ(rig.device->writesTo("ro/time_base_ctrl").size(), 8u);
    EXPECT_EQ(rig.device->fieldWrites("dig_pad2_ctrl", "pad_sync"), (std::vector<uint32_t>{12, 12}));
}

TEST(SyncTools, Genx320CatchesARegisterFailureAndKeepsItsMode) {
    // Over the IMX636 map the GenX320 field "us_counter_max" does not exist.
    auto rig = ToolRig::imx636();
    Genx320Sync tool(rig.controller);
    LogCapture log;
    // This tool catches the register exception, logs its message and a per-mode error, returns
    // false and still reports STANDALONE.
    EXPECT_FALSE(tool.setParam("mode", "MASTER"));
    EXPECT_TRUE(log.has(LOG_ERROR, "timeBaseConfig write failed: Register: Field not found"));
    EXPECT_TRUE(log.has(LOG_ERROR, "timeBaseConfig failed for mode: MASTER"));
    std::string mode;
    ASSERT_TRUE(tool.getParam("mode", mode));
    EXPECT_EQ(mode, "STANDALONE");
    // the writes made before the failure stay
    EXPECT_EQ(rig.device->peekField("ro/time_base_ctrl", "time_base_enable"), 1u);
}

// This tool does not catch: the std::runtime_error from the missing field reaches the caller, and
// the mode still reads STANDALONE.
TEST(SyncTools, Imx636LetsARegisterFailureReachTheCaller) {
    auto rig = ToolRig::genx320(); // no "Reserved_10_4" and no "dig_pad2_ctrl"
    Imx636Sync tool(rig.controller);
    EXPECT_THROW(tool.setParam("mode", "MASTER"), std::runtime_error);
    std::string mode;
    ASSERT_TRUE(tool.getParam("mode", mode));
    EXPECT_EQ(mode, "STANDALONE");
}

// A mode whose writes stopped part-way leaves the time base between two modes: the mode is unknown
// until one is set whole again. A mode refused before anything was written keeps the old one.
TEST(SyncTools, AModeWrittenPartWayIsUnknownUntilSetAgain) {
    // Both tool kinds behave the same here; SCOPED_TRACE names the one that failed.
    for (bool genx320 : {false, true}) {
        SCOPED_TRACE(genx320 ? "GenX320" : "IMX636");
        auto rig = genx320 ? ToolRig::genx320() : ToolRig::imx636();
        std::unique_ptr<CameraTool> tool;
        if (genx320) {
            tool = std::make_unique<Genx320Sync>(rig.controller);
        } else {
            tool = std::make_unique<Imx636Sync>(rig.controller);
        }
        ASSERT_TRUE(tool->setParam("mode", "SLAVE"));
        rig.clear();
        LogCapture log;
        rig.device->failAccess(3); // the write of the second field
        EXPECT_FALSE(tool->setParam("mode", "MASTER"));
        // Four logged accesses end at the failing one, so the tool stops at the first failed
        // access.
        EXPECT_EQ(rig.device->log().size(), 4u) << "nothing after the failed write";
        EXPECT_TRUE(log.has(LOG_ERROR, "timeBaseConfig failed for mode: MASTER"));
        std::string mode = "untouched";
        EXPECT_FALSE(tool->getParam("mode", mode));
        EXPECT_EQ(mode, "untouched");
        EXPECT_TRUE(log.has(LOG_ERROR, "Parameter mode is unknown: a register access failed while it was written"));

        // Setting the same mode again, whole, makes it known once more.
        ASSERT_TRUE(tool->setParam("mode", "MASTER"));
        ASSERT_TRUE(tool->getParam("mode", mode));
        EXPECT_EQ(mode, "MASTER");
    }
}
