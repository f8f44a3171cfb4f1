/*
 * Checks the two anti-flicker tools against ToolRig's simulated register map: what each writes, in
 * which order, when it writes nothing, and what it logs. The IMX636 tool programs its block while
 * bypassed, then leaves bypass, and reads the init flag once without polling. The GenX320 tool
 * requests init and polls the done flag. Parameters changed while the filter is off are only
 * stored, and a change while it is on writes every setting again. Results are read back through
 * peek, peekField, writesTo and LogCapture.
 */
#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"
#include "QuelnorHal/camera/tools/AntiFlicker/Genx320AntiFlicker.h"
#include "QuelnorHal/camera/tools/AntiFlicker/Imx636AntiFlicker.h"
#include "ToolRig.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

// Settings unlike the tool's, so that every field the tool writes shows as a change.
void dirtyImx636Block(const ToolRig& rig) {
    // Zeroing filter_period and filling param with ones makes each field the tool later writes
    // differ, so rig.changes() lists every one.
    rig.device->poke("afk/filter_period", 0);
    rig.device->poke("afk/param", 0xFF);
}

} // namespace

TEST(AntiFlickerTools, Imx636SwitchOnBypassesProgramsEverySettingAndRuns) {
    auto rig = ToolRig::imx636();
    dirtyImx636Block(rig);
    // Set so the init check passes, unlike the next test where the flag stays clear.
    rig.device->pokeField("afk/initialization", "afk_flag_init_done", 1);
    Imx636AntiFlicker tool(rig.controller);
    // construction only asks whether the block runs
    EXPECT_TRUE(rig.device->writes().empty());
    // The only access at construction is one read of pipeline_control, and that read is the single
    // device log entry.
    EXPECT_EQ(rig.device->readCount(rig.device->addressOf("afk/pipeline_control")), 1u);
    EXPECT_EQ(rig.device->log().size(), 1u);
    LogCapture log;
    ASSERT_TRUE(tool.setParam("enable", true));
    const std::string pipe = "afk/pipeline_control";
    // Every setting is written while afk_bypass is 1, and the bypass is cleared last.
    EXPECT_EQ(rig.changes(), (std::vector<std::string>{
                                 change(pipe, "Reserved_0", 1),
                                 change(pipe, "afk_bypass", 1),
                                 change("afk/invalidation", "dt_fifo_wait_time", 1630),
                                 change("afk/filter_period", "min_cutoff_period", 15),  // 520 Hz
                                 change("afk/filter_period", "max_cutoff_period", 156), // 50 Hz
                                 change("afk/filter_period", "inverted_duty_cycle", 8),
                                 change("afk/param", "invert", 0),
                                 change("afk/param", "counter_high", 6),
                                 change("afk/param", "counter_low", 4),
                                 change(pipe, "afk_bypass", 0),
                             }));
    // 5 is the value with both Reserved_0 and afk_bypass set, and 1 keeps only Reserved_0: the two
    // writes the changes above imply.
    EXPECT_EQ(rig.device->writesTo(pipe), (std::vector<uint32_t>{5, 1}));
    EXPECT_TRUE(log.has(LOG_INFO, "afk init success!"));
    bool on = false;
    ASSERT_TRUE(tool.getParam("enable", on));
    EXPECT_TRUE(on);
}

TEST(AntiFlickerTools, Imx636ProgramsTheBlockEvenWhenItsInitFlagIsClear) {
    auto rig = ToolRig::imx636();
    Imx636AntiFlicker tool(rig.controller);
    LogCapture log;
    // With the flag clear, the tool logs an error but still reports success and leaves the block
    // running.
    ASSERT_TRUE(tool.setParam("enable", true));
    EXPECT_TRUE(log.has(LOG_ERROR, "afk init failed!"));
    EXPECT_EQ(rig.device->peek("afk/pipeline_control"), 1u);
    EXPECT_EQ(rig.readsAfterLastWrite("afk/initialization"), 1u); // read once, no poll
    ASSERT_TRUE(tool.setParam("enable", false));
    // Switching off writes the bypassed value 5 again.
    EXPECT_EQ(rig.device->peek("afk/pipeline_control"), 5u);
}

TEST(AntiFlickerTools, ChangesWhileOffAreAppliedAtTheNextSwitchOn) {
    auto rig = ToolRig::imx636();
    Imx636AntiFlicker tool(rig.controller);
    // rig.clear() forgets the writes so far, so the next check sees only what setParam does.
    rig.clear();
    ASSERT_TRUE(tool.setParam("low_frequency", 100));
    EXPECT_TRUE(rig.device->writes().empty());
    ASSERT_TRUE(tool.setParam("enable", true));
    // Raising low_frequency from 50 to 100 Hz halves max_cutoff_period from 156 to 78.
    // min_cutoff_period keeps its 520 Hz value of 15.
    EXPECT_EQ(rig.device->peekField("afk/filter_period", "max_cutoff_period"), 78u);
    EXPECT_EQ(rig.device->peekField("afk/filter_period", "min_cutoff_period"), 15u);
    int low = 0;
    ASSERT_TRUE(tool.getParam("low_frequency", low));
    EXPECT_EQ(low, 100);
}

TEST(AntiFlickerTools, AChangeWhileOnRestartsTheBlockWithAllSettings) {
    auto rig = ToolRig::imx636();
    Imx636AntiFlicker tool(rig.controller);
    ASSERT_TRUE(tool.setParam("enable", true));
    rig.clear();
    ASSERT_TRUE(tool.setParam("start_threshold", 3));
    // Bypass on, a second write of the same value, then out of bypass. Only the first and last of
    // these show in changes().
    EXPECT_EQ(rig.device->writesTo("afk/pipeline_control"), (std::vector<uint32_t>{5, 5, 1}));
    // every setting is written again; only the new threshold changes
    EXPECT_EQ(rig.device->writesTo("afk/param").size(), 3u);
    EXPECT_EQ(rig.device->writesTo("afk/filter_period").size(), 3u);
    EXPECT_EQ(rig.device->writesTo("afk/invalidation").size(), 1u);
    EXPECT_EQ(rig.changes(), (std::vector<std::string>{change("afk/pipeline_control", "afk_bypass", 1),
                                                       change("afk/param", "counter_high", 3),
                                                       change("afk/pipeline_control", "afk_bypass", 0)}));
    EXPECT_EQ(rig.device->peekField("afk/param", "counter_high"), 3u);
    EXPECT_EQ(rig.device->peek("afk/pipeline_control"), 1u);
}

TEST(AntiFlickerTools, FrequencyAndThresholdBoundsAreChecked) {
    auto rig = ToolRig::imx636();
    Imx636AntiFlicker tool(rig.controller);
    LogCapture log;
    // Below the 50 Hz low edge, negative, and one past 520 Hz are all refused.
    for (int bad : {40, -5, 521}) {
        EXPECT_FALSE(tool.setParam("high_frequency", bad)) << bad;
    }
    // Each line names the value and the range it left.
    for (int bad : {40, -5, 521}) {
        EXPECT_TRUE(log.has(LOG_ERROR, "Set high freq value error. high_frequency " + std::to_string(bad) +
                                           " Hz is outside 50 Hz (low_frequency) to 520 Hz."))
            << bad;
    }
    ASSERT_TRUE(tool.setParam("low_frequency", 100));
    log.clear();
    EXPECT_FALSE(tool.setParam("high_frequency", 99));
    EXPECT_TRUE(log.has(LOG_ERROR, "Set high freq value error. high_frequency 99 Hz is outside 100 Hz "
                                   "(low_frequency) to 520 Hz."));
    // The range is inclusive: high may equal low.
    EXPECT_TRUE(tool.setParam("high_frequency", 100));

    log.clear();
    EXPECT_FALSE(tool.setParam("low_frequency", 600)); // above the high edge: refused silently
    EXPECT_FALSE(tool.setParam("low_frequency", 49));
    // 8 and -1 are both refused without a log line, like the low_frequency values above.
    EXPECT_FALSE(tool.setParam("stop_threshold", 8));
    EXPECT_FALSE(tool.setParam("stop_threshold", -1));
    EXPECT_TRUE(log.lines().empty());

    EXPECT_FALSE(tool.setParam("start_threshold", 8));
    // Of these refusals, only the start threshold's is logged. Its stored value keeps the default
    // 6.
    EXPECT_TRUE(log.has(LOG_ERROR, "The start threshold  is incorrect."));
    int v = 0;
    ASSERT_TRUE(tool.getParam("start_threshold", v));
    EXPECT_EQ(v, 6);
    ASSERT_TRUE(tool.getParam("low_frequency", v));
    EXPECT_EQ(v, 100);
    EXPECT_TRUE(rig.device->writes().empty()); // the filter stayed off throughout
}

TEST(AntiFlickerTools, DutyCycleIsStoredAsASixteenStepCode) {
    struct Case {
        float set;
        uint32_t code;
        float readBack;
    };
    // Code and read-back follow readBack = (16 − code) × 6.25. 33 % holds 5 whole steps, giving
    // code 11 and 31.25 %. 96.875 % holds 15.5 steps; the half step is dropped, giving code 1. 1 %
    // still gets one step, giving code 15.
    const Case cases[] = {{100.0f, 0, 100.0f}, {1.0f, 15, 6.25f}, {33.0f, 11, 31.25f}, {50.0f, 8, 50.0f},
                          {96.875f, 1, 93.75f}};
    for (const bool genx : {false, true}) {
        for (const auto& c : cases) {
            auto rig = genx ? ToolRig::genx320() : ToolRig::imx636();
            std::unique_ptr<CameraTool> tool;
            if (genx) {
                // The GenX320 tool polls the done flag at switch-on. With 0, the flag reads done
                // at once, so enable succeeds.
                rig.device->setDoneField("afk/initialisation", "flag_init_done", 0);
                tool = std::make_unique<Genx320AntiFlicker>(rig.controller);
            } else {
                tool = std::make_unique<Imx636AntiFlicker>(rig.controller);
            }
            ASSERT_TRUE(tool->setParam("duty_cycle", c.set)) << c.set;
            ASSERT_TRUE(tool->setParam("enable", true));
            EXPECT_EQ(rig.device->peekField("afk/filter_period", "inverted_duty_cycle"), c.code) << c.set;
            float back = -1.0f;
            ASSERT_TRUE(tool->getParam("duty_cycle", back));
            EXPECT_FLOAT_EQ(back, c.readBack) << c.set;
        }
    }
    auto rig = ToolRig::imx636();
    Imx636AntiFlicker tool(rig.controller);
    LogCapture log;
    // 0 and 100.5 are both refused, and each logs one error.
    EXPECT_FALSE(tool.setParam("duty_cycle", 0.0f));
    EXPECT_FALSE(tool.setParam("duty_cycle", 100.5f));
    EXPECT_EQ(log.count(LOG_ERROR, "The duty cycle value is incorrect"), 2);
    ASSERT_TRUE(tool.setParam("duty_cycle", 25.0)); // a double reaches the float parameter
    float back = 0.0f;
    ASSERT_TRUE(tool.getParam("duty_cycle", back));
    EXPECT_FLOAT_EQ(back, 25.0f);
    FloatParameterInfo info;
    ASSERT_TRUE(tool.getParamInfo("duty_cycle", info));
    // The 50 % default corresponds to code 8 in the table above.
    EXPECT_FLOAT_EQ(info.defaultValue, 50.0f);
    EXPECT_EQ(info.unit, "%");
}

TEST(AntiFlickerTools, ModeParameterIsSpelledPerSensor) {
    auto imx = ToolRig::imx636();
    Imx636AntiFlicker imxTool(imx.controller);
    LogCapture log;
    // The IMX636 tool's key is spelled fliter_mode. filter_mode is unknown to it and is refused
    // with a log line.
    EXPECT_TRUE(imxTool.setParam("fliter_mode", "Band pass"));
    EXPECT_FALSE(imxTool.setParam("filter_mode", "Band pass"));
    EXPECT_TRUE(log.has(LOG_ERROR, "Parameter filter_mode not found"));
    ASSERT_TRUE(imxTool.setParam("enable", true));
    // Band pass programs invert 1, where the first switch-on test saw 0.
    EXPECT_EQ(imx.device->peekField("afk/param", "invert"), 1u);
    // Parameter names come back sorted.
    EXPECT_EQ(imxTool.getToolInfo().parameters,
              (std::vector<std::string>{"duty_cycle", "enable", "fliter_mode", "high_frequency", "low_frequency",
                                        "start_threshold", "stop_threshold"}));
    EXPECT_EQ(imxTool.getToolInfo().description, "Anti flicker of DVS cameras with IMX636 sensor.");

    auto genx = ToolRig::genx320();
    genx.device->setDoneField("afk/initialisation", "flag_init_done", 0);
    Genx320AntiFlicker genxTool(genx.controller);
    // The GenX320 tool uses filter_mode and has no fliter_mode.
    EXPECT_FALSE(genxTool.setParam("fliter_mode", "Band pass"));
    // Any text is stored; anything but "Band cut" programs band pass.
    EXPECT_TRUE(genxTool.setParam("filter_mode", "xyz"));
    std::string mode;
    ASSERT_TRUE(genxTool.getParam("filter_mode", mode));
    EXPECT_EQ(mode, "xyz");
    ASSERT_TRUE(genxTool.setParam("enable", true));
    // xyz is not Band cut, so invert is 1, here in the GenX320 register afk/afk_param.
    EXPECT_EQ(genx.device->peekField("afk/afk_param", "invert"), 1u);
    EnumParameterInfo info;
    ASSERT_TRUE(genxTool.getParamInfo("filter_mode", info));
    EXPECT_EQ(info.options, (std::vector<std::string>{"Band cut", "Band pass"}));
    EXPECT_EQ(genxTool.getToolInfo().description, "Anti flicker of DVS cameras with GenX320 sensor.");
}

TEST(AntiFlickerTools, Genx320SwitchOnWaitsForTheBlocksInitialisation) {
    auto rig = ToolRig::genx320();
    // flag_init_done reads 0 twice after the init request, then 1
    rig.device->setDoneField("afk/initialisation", "flag_init_done", 2, std::string("afk/initialisation"));
    Genx320AntiFlicker tool(rig.controller);
    ASSERT_TRUE(tool.setParam("enable", true));
    // Two reads of 0 and then the read of 1 make three reads after the init request.
    EXPECT_EQ(rig.readsAfterLastWrite("afk/initialisation"), 3u);
    EXPECT_EQ(rig.device->peekField("afk/initialisation", "req_init"), 1u);
    EXPECT_EQ(rig.device->peekField("afk/invalidation", "dt_fifo_wait_time"), 4u);
    EXPECT_EQ(rig.device->peekField("afk/invalidation", "dt_fifo_timeout"), 771u);
    EXPECT_EQ(rig.device->peekField("afk/invalidation", "in_parallel"), 1u);
    EXPECT_EQ(rig.device->peekField("afk/afk_param", "counter_high"), 6u);
    EXPECT_EQ(rig.device->peekField("afk/afk_param", "counter_low"), 4u);
    EXPECT_EQ(rig.device->peekField("afk/pipeline_control", "bypass"), 0u);
    EXPECT_EQ(rig.device->peekField("afk/pipeline_control", "enable"), 1u);
    // the last two writes: out of bypass, then on
    const auto pipe = rig.device->writesTo("afk/pipeline_control");
    ASSERT_GE(pipe.size(), 2u);
    // 0 takes the block out of bypass before 1 sets enable.
    EXPECT_EQ(pipe[pipe.size() - 2], 0x0u);
    EXPECT_EQ(pipe.back(), 0x1u);
    bool on = false;
    ASSERT_TRUE(tool.getParam("enable", on));
    EXPECT_TRUE(on);
}

TEST(AntiFlickerTools, Genx320BlockThatNeverInitialisesIsLeftBypassedAfterFiveReads) {
    auto rig = ToolRig::genx320();
    // -1 keeps flag_init_done reading 0 however often it is polled.
    rig.device->setDoneField("afk/initialisation", "flag_init_done", -1);
    Genx320AntiFlicker tool(rig.controller);
    LogCapture log;
    EXPECT_FALSE(tool.setParam("enable", true));
    // The poll gives up after five reads, and setParam returns false.
    EXPECT_EQ(rig.readsAfterLastWrite("afk/initialisation"), 5u);
    EXPECT_TRUE(log.has(LOG_ERROR, "afk init failed!"));
    // A failed init leaves the block bypassed and not enabled.
    EXPECT_EQ(rig.device->peekField("afk/pipeline_control", "bypass"), 1u);
    EXPECT_EQ(rig.device->peekField("afk/pipeline_control", "enable"), 0u);
}

TEST(AntiFlickerTools, EnabledOnlyWhilePipelineControlHoldsExactlyOne) {
    auto rig = ToolRig::imx636();
    Imx636AntiFlicker tool(rig.controller);
    struct Case {
        uint32_t value;
        bool on;
    };
    // Only exactly 1 counts as on; 3 and 5 have other bits set, and 0 has none. on starts opposite
    // to the expected value, so a getParam that left it untouched would fail.
    for (const auto& c : {Case{1, true}, Case{3, false}, Case{5, false}, Case{0, false}}) {
        rig.device->poke("afk/pipeline_control", c.value);
        bool on = !c.on;
        ASSERT_TRUE(tool.getParam("enable", on));
        EXPECT_EQ(on, c.on) << c.value;
    }
}
