/*
 * Tests the event trail filter tool of two sensor kinds, each on a simulated register device from
 * ToolRig, with the same expectations for both. The tests cover the threshold table, the order of
 * register writes when the filter is enabled, how the type and threshold choose field values, the
 * refusal of out-of-range thresholds, and the polling of the block's initialization flag. They
 * also cover the state the tool reports after a restart fails part-way. Each test gets fresh rigs
 * and tools from bothSensors, drives them with setParam, and inspects writes, changes and peeks on
 * the rig's device.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "LogCapture.h"
#include "QuelnorHal/camera/tools/EventTrailFilter/Genx320EventTrailFilter.h"
#include "QuelnorHal/camera/tools/EventTrailFilter/Imx636EventTrailFilter.h"
#include "QuelnorHal/camera/tools/EventTrailFilter/TrailFilterTable.h"
#include "ToolRig.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

// Pairs a rig with a tool built on that rig's controller, so a test can drive the tool and inspect
// the device the tool writes to.
struct Sensor {
    ToolRig rig;
    std::unique_ptr<CameraTool> tool;
};

// Both sensors share the block layout and the register sequence.
std::vector<Sensor> bothSensors() {
    std::vector<Sensor> sensors;
    auto imx = ToolRig::imx636();
    auto imxTool = std::make_unique<Imx636EventTrailFilter>(imx.controller);
    sensors.push_back({imx, std::move(imxTool)});
    auto genx = ToolRig::genx320();
    auto genxTool = std::make_unique<Genx320EventTrailFilter>(genx.controller);
    sensors.push_back({genx, std::move(genxTool)});
    return sensors;
}

// Configures the rig's init-done field so that it never reads as set, which makes the tool's wait
// for initialization run out on every attempt.
void neverReady(const ToolRig& rig) { rig.device->setDoneField("stc/initialization", "stc_flag_init_done", -1); }

} // namespace

// The table has one row for each whole millisecond from 1 to 100, and each row has exactly three
// entries: presc, mult and dt_fifo_timeout.
TEST(TrailFilterTable, HoldsOneRowPerMillisecondFromOneToHundred) {
    ASSERT_EQ(TRAIL_FILTER_TABLE.size(), 100u);
    EXPECT_EQ(TRAIL_FILTER_TABLE.begin()->first, 1);
    EXPECT_EQ(TRAIL_FILTER_TABLE.rbegin()->first, 100);
    struct Row {
        int threshold, presc, mult, dt;
    };
    // Sampled rows pin the table's values so that any edit to it shows here; rows 99 and 100 are
    // identical.
    const Row rows[] = {{1, 12, 15, 90},  {2, 10, 3, 90},    {10, 13, 9, 90},   {20, 13, 5, 109}, {23, 11, 1, 209},
                        {45, 15, 9, 248}, {50, 12, 1, 280},  {74, 16, 11, 409}, {81, 15, 5, 451}, {89, 16, 9, 501},
                        {99, 13, 1, 564}, {100, 13, 1, 564}};
    for (const auto& r : rows) {
        const auto& row = TRAIL_FILTER_TABLE.at(r.threshold);
        EXPECT_EQ(row.size(), 3u);
        EXPECT_EQ(row.at("presc"), r.presc) << r.threshold;
        EXPECT_EQ(row.at("mult"), r.mult) << r.threshold;
        EXPECT_EQ(row.at("dt_fifo_timeout"), r.dt) << r.threshold;
    }
}

// Enabling with the default type TRAIL and threshold 10 bypasses the block and waits for
// initialization. It then requests init, turns STC off and turns the trail filter on with
// threshold 10 × 1000 = 10000. Finally it writes row 10 of the table (13, 9, 90) and releases the
// bypass last.
TEST(TrailFilterTools, EnablingWithTheDefaultsWritesTheSequenceInOrder) {
    for (auto& s : bothSensors()) {
        // Settings unlike the tool's, so that every write shows as a change.
        s.rig.device->pokeField("stc/stc_param", "stc_enable", 1);
        s.rig.device->pokeField("stc/timestamping", "prescaler", 0);
        // Forgets the pokes, so that changes() lists only what the tool wrote.
        s.rig.clear();
        ASSERT_TRUE(s.tool->setParam("enable", true));
        const std::string pipe = "stc/pipeline_control";
        EXPECT_EQ(s.rig.changes(), (std::vector<std::string>{
                                       change(pipe, "Reserved_0", 1),
                                       change(pipe, "stc_trail_bypass", 1),
                                       change("stc/initialization", "stc_flag_init_done", 1),
                                       change("stc/initialization", "stc_req_init", 1),
                                       change("stc/stc_param", "stc_enable", 0),
                                       change("stc/trail_param", "trail_enable", 1),
                                       change("stc/trail_param", "trail_threshold", 10000),
                                       change("stc/timestamping", "prescaler", 13),
                                       change("stc/timestamping", "multiplier", 9),
                                       change("stc/timestamping", "enable_last_ts_update_at_every_event", 1),
                                       change("stc/invalidation", "dt_fifo_timeout", 90),
                                       change(pipe, "stc_trail_bypass", 0),
                                   }));
        // The first write to pipeline control sets Reserved_0 and stc_trail_bypass together,
        // giving 5; the last write clears the bypass, leaving 1.
        EXPECT_EQ(s.rig.device->writesTo(pipe), (std::vector<uint32_t>{5, 1}));
        bool on = false;
        ASSERT_TRUE(s.tool->getParam("enable", on));
        EXPECT_TRUE(on);
    }
}

// The STC types turn the trail filter off and the STC filter on, with stc_threshold = threshold ×
// 1000 and the threshold's row of the table. disable_stc_cut_trail is 1 only for STC_KEEP_TRAIL.
// For example, STC_KEEP_TRAIL at 45 gives 45000 and the row 15, 9, 248.
TEST(TrailFilterTools, StcTypesProgramTheStcFilterWithTheThresholdsRow) {
    struct Case {
        const char* type;
        int threshold;
        uint32_t disableCut, presc, mult, dt;
    };
    const Case cases[] = {{"STC_KEEP_TRAIL", 45, 1, 15, 9, 248},
                          {"STC_CUT_TRAIL", 1, 0, 12, 15, 90},
                          {"STC_CUT_TRAIL", 100, 0, 13, 1, 564}};
    for (const auto& c : cases) {
        for (auto& s : bothSensors()) {
            // Presets disable_stc_cut_trail to the opposite of the expected value and trail_enable
            // to 1, so the checks below prove the tool wrote both fields.
            s.rig.device->pokeField("stc/stc_param", "disable_stc_cut_trail", 1 - c.disableCut);
            s.rig.device->pokeField("stc/trail_param", "trail_enable", 1);
            ASSERT_TRUE(s.tool->setParam("type", c.type));
            ASSERT_TRUE(s.tool->setParam("threshold", c.threshold));
            EXPECT_TRUE(s.rig.device->writes().empty()); // disabled: nothing yet
            ASSERT_TRUE(s.tool->setParam("enable", true));
            const auto& dev = *s.rig.device;
            EXPECT_EQ(dev.peekField("stc/stc_param", "stc_enable"), 1u);
            EXPECT_EQ(dev.peekField("stc/stc_param", "stc_threshold"), c.threshold * 1000u);
            EXPECT_EQ(dev.peekField("stc/stc_param", "disable_stc_cut_trail"), c.disableCut);
            EXPECT_EQ(dev.peekField("stc/trail_param", "trail_enable"), 0u);
            EXPECT_EQ(dev.peekField("stc/timestamping", "prescaler"), c.presc);
            EXPECT_EQ(dev.peekField("stc/timestamping", "multiplier"), c.mult);
            EXPECT_EQ(dev.peekField("stc/invalidation", "dt_fifo_timeout"), c.dt);
            // Enabled and not bypassed: only Reserved_0 is left set.
            EXPECT_EQ(dev.peek("stc/pipeline_control"), 1u);
        }
    }
}

// Out-of-range thresholds, 0 and INT_MAX among them, are refused with one error each, even while
// the filter is on. Nothing is written, and the stored threshold keeps its default of 10.
TEST(TrailFilterTools, ThresholdsOutsideTheTableAreRefused) {
    for (auto& s : bothSensors()) {
        ASSERT_TRUE(s.tool->setParam("enable", true));
        s.rig.clear();
        LogCapture log;
        for (int bad : {0, 101, -5, INT_MAX}) {
            EXPECT_FALSE(s.tool->setParam("threshold", bad)) << bad;
        }
        EXPECT_EQ(log.countAt(LOG_ERROR), 4);
        EXPECT_TRUE(log.has(LOG_ERROR, "The threshold 101 ms is out of range [1, 100]."));
        EXPECT_TRUE(s.rig.device->writes().empty());
        int threshold = 0;
        ASSERT_TRUE(s.tool->getParam("threshold", threshold));
        EXPECT_EQ(threshold, 10);
        IntParameterInfo info;
        ASSERT_TRUE(s.tool->getParamInfo("threshold", info));
        EXPECT_EQ(info.min, 1);
        EXPECT_EQ(info.max, 100);
        EXPECT_EQ(info.unit, "ms");
    }
}

// When the block never reports initialization, the tool reads the initialization register three
// times after its last write there and then gives up. It logs "Set enable failed.", leaves the
// block bypassed (5) and reports enable as false.
TEST(TrailFilterTools, BlockThatNeverInitialisesIsReadThreeTimesAndLeftOff) {
    for (auto& s : bothSensors()) {
        neverReady(s.rig);
        LogCapture log;
        EXPECT_FALSE(s.tool->setParam("enable", true));
        EXPECT_EQ(s.rig.readsAfterLastWrite("stc/initialization"), 3u);
        EXPECT_TRUE(log.has(LOG_ERROR, "Set enable failed."));
        EXPECT_EQ(s.rig.device->peek("stc/pipeline_control"), 5u);
        bool on = true;
        ASSERT_TRUE(s.tool->getParam("enable", on));
        EXPECT_FALSE(on);
    }
}

// Here the flag is first seen set on the third read, the last one the tool makes. Enabling
// succeeds and releases the bypass, leaving pipeline control at 1.
TEST(TrailFilterTools, InitialisationReportedOnTheThirdReadIsEnough) {
    for (auto& s : bothSensors()) {
        s.rig.device->setDoneField("stc/initialization", "stc_flag_init_done", 2,
                                   std::string("stc/initialization"));
        ASSERT_TRUE(s.tool->setParam("enable", true));
        EXPECT_EQ(s.rig.readsAfterLastWrite("stc/initialization"), 3u);
        EXPECT_EQ(s.rig.device->peek("stc/pipeline_control"), 1u);
    }
}

// A threshold change while the filter is on reruns the whole enable sequence. Pipeline control
// receives one extra bypass write before the sequence's own 5 and 1, and the fields take row 20 of
// the table (13, 5, 109) with trail_threshold 20000.
TEST(TrailFilterTools, ChangesWhileEnabledRestartTheFilterAndARefusedRestartKeepsNothing) {
    for (auto& s : bothSensors()) {
        ASSERT_TRUE(s.tool->setParam("threshold", 20)); // disabled: nothing written
        EXPECT_TRUE(s.rig.device->writes().empty());
        ASSERT_TRUE(s.tool->setParam("enable", true));
        ASSERT_TRUE(s.tool->setParam("threshold", 10));
        s.rig.clear();
        ASSERT_TRUE(s.tool->setParam("threshold", 20));
        EXPECT_EQ(s.rig.device->writesTo("stc/pipeline_control"), (std::vector<uint32_t>{5, 5, 1}));
        EXPECT_EQ(s.rig.device->peekField("stc/timestamping", "prescaler"), 13u);
        EXPECT_EQ(s.rig.device->peekField("stc/timestamping", "multiplier"), 5u);
        EXPECT_EQ(s.rig.device->peekField("stc/invalidation", "dt_fifo_timeout"), 109u);
        EXPECT_EQ(s.rig.device->peekField("stc/trail_param", "trail_threshold"), 20000u);

        // With the block never ready, the restart fails, setParam returns false and the filter is
        // left off.
        neverReady(s.rig);
        EXPECT_FALSE(s.tool->setParam("threshold", 30));
        bool on = true;
        ASSERT_TRUE(s.tool->getParam("enable", on));
        EXPECT_FALSE(on);
        // half programmed: the threshold is not known to be either value
        int threshold = 0;
        EXPECT_FALSE(s.tool->getParam("threshold", threshold));

        // the retry restarts the filter it left off, with the value asked for
        s.rig.device->clearDoneBits();
        ASSERT_TRUE(s.tool->setParam("threshold", 30));
        ASSERT_TRUE(s.tool->getParam("enable", on));
        EXPECT_TRUE(on);
        // On again and not bypassed, with trail_threshold 30 × 1000.
        EXPECT_EQ(s.rig.device->peek("stc/pipeline_control"), 1u);
        EXPECT_EQ(s.rig.device->peekField("stc/trail_param", "trail_threshold"), 30000u);
        ASSERT_TRUE(s.tool->getParam("threshold", threshold));
        EXPECT_EQ(threshold, 30);

        neverReady(s.rig);
        // A failed type change also leaves the filter off and the type unreported, just as the
        // failed threshold change did.
        EXPECT_FALSE(s.tool->setParam("type", "STC_CUT_TRAIL"));
        ASSERT_TRUE(s.tool->getParam("enable", on));
        EXPECT_FALSE(on);
        std::string type;
        EXPECT_FALSE(s.tool->getParam("type", type));
        // switched off on purpose: the settings are the tool's again, and a change is only stored
        ASSERT_TRUE(s.tool->setParam("enable", false));
        ASSERT_TRUE(s.tool->getParam("type", type));
        // The failed STC_CUT_TRAIL was not kept: the type reads TRAIL, the value it had before
        // that attempt.
        EXPECT_EQ(type, "TRAIL");
        s.rig.clear();
        EXPECT_TRUE(s.tool->setParam("type", "STC_CUT_TRAIL"));
        EXPECT_TRUE(s.rig.device->writes().empty());
    }
}

// Disabling writes nothing but pipeline control, with 5, whether or not the filter was ever on.
TEST(TrailFilterTools, DisablingOnlyBypassesTheBlock) {
    for (auto& s : bothSensors()) {
        ASSERT_TRUE(s.tool->setParam("enable", false)); // never enabled
        EXPECT_EQ(s.rig.device->writesTo("stc/pipeline_control"), (std::vector<uint32_t>{5}));
        EXPECT_EQ(s.rig.device->writes().size(), 1u);
        ASSERT_TRUE(s.tool->setParam("enable", true));
        s.rig.clear();
        ASSERT_TRUE(s.tool->setParam("enable", false));
        EXPECT_EQ(s.rig.device->writes().size(), 1u);
        EXPECT_EQ(s.rig.device->peek("stc/pipeline_control"), 5u);
    }
}

// An unknown type name such as "STC" is refused with an error, and the type keeps the previous
// STC_KEEP_TRAIL. The test also pins the enum options, the default, the tool type and name, and
// the order of the parameters.
TEST(TrailFilterTools, UnknownTypeIsRefused) {
    for (auto& s : bothSensors()) {
        ASSERT_TRUE(s.tool->setParam("type", "STC_KEEP_TRAIL"));
        LogCapture log;
        EXPECT_FALSE(s.tool->setParam("type", "STC"));
        EXPECT_TRUE(log.has(LOG_ERROR, "The input type is incorrect."));
        std::string type;
        ASSERT_TRUE(s.tool->getParam("type", type));
        EXPECT_EQ(type, "STC_KEEP_TRAIL");
        EnumParameterInfo info;
        ASSERT_TRUE(s.tool->getParamInfo("type", info));
        EXPECT_EQ(info.options, (std::vector<std::string>{"TRAIL", "STC_CUT_TRAIL", "STC_KEEP_TRAIL"}));
        EXPECT_EQ(info.defaultValue, "TRAIL");
        const auto toolInfo = s.tool->getToolInfo();
        EXPECT_EQ(toolInfo.type, EVENT_TRAIL_FILTER);
        EXPECT_EQ(toolInfo.name, "EventTrailFilter");
        EXPECT_EQ(toolInfo.parameters, (std::vector<std::string>{"enable", "threshold", "type"}));
    }
    // Index 0 is the first sensor that bothSensors builds and index 1 the second; only the
    // descriptions tell the two tools apart.
    auto s = bothSensors();
    EXPECT_EQ(s[0].tool->getToolInfo().description, "Event Trail Filter of DVS cameras with IMX636 sensor");
    EXPECT_EQ(s[1].tool->getToolInfo().description, "Event Trail Filter of DVS cameras with GenX320 sensor");
}
