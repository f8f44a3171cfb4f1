/*
 * Tests the IMX636 and GenX320 ROI tools against the device double: what construction writes, how
 * a window is checked and programmed, and how enable and mode reach the control registers. Each
 * test builds a ToolRig, pokes registers to values that would show a change, and makes the tool.
 * It then reads fields back with peekField, the ordered field changes with changes(), and the
 * writes per register. On the IMX636 a window write is followed by polling roi_win_ctrl until
 * roi_win_done is set; imx636WithWindowDone makes the double report that after a chosen number of
 * polls. GenX320 windows are stored mirrored, so x and y are traced through 320 minus the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "LogCapture.h"
#include "QuelnorHal/camera/tools/roi/Genx320Roi.h"
#include "QuelnorHal/camera/tools/roi/Imx636Roi.h"
#include "ToolRig.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

// Builds a line-mask register name from an axis and a two-digit index. For example, ('x', 7) gives
// "roi/td_roi_x07" and ('y', 22) gives "roi/td_roi_y22".
std::string lineMask(char axis, int i) {
    char name[32];
    std::snprintf(name, sizeof(name), "roi/td_roi_%c%02d", axis, i);
    return name;
}

// The IMX636 reports a programmed window two polls after the window control is written.
ToolRig imx636WithWindowDone(int pollsBeforeDone = 2) {
    auto rig = ToolRig::imx636();
    // The never-done test passes -1 here and expects the tool to give up, so with -1 the field is
    // never reported done.
    rig.device->setDoneField("roi_win_ctrl", "roi_win_done", pollsBeforeDone, std::string("roi_win_ctrl"));
    return rig;
}

} // namespace

TEST(RoiTools, Imx636ConstructionEnablesEveryLineMaskAndNothingElse) {
    auto rig = imx636WithWindowDone();
    for (int i = 0; i < 40; ++i) {
        // Non-zero masks are poked first, so the test can see construction clear them.
        rig.device->pokeField(lineMask('x', i), "effective", 0xFFFFFFFF);
    }
    for (int j = 0; j < 23; ++j) {
        rig.device->pokeField(lineMask('y', j), "effective", 0xFFFF);
    }
    Imx636ROI tool(rig.controller);
    // 40 column registers plus 23 row registers make 63 writes: one per line mask and none
    // anywhere else.
    EXPECT_EQ(rig.device->writes().size(), 63u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(rig.device->peek(lineMask('x', i)), 0u) << i;
    }
    // Only rows 0 to 21 are compared whole; row 22 is checked field by field below.
    for (int j = 0; j < 22; ++j) {
        EXPECT_EQ(rig.device->peek(lineMask('y', j)), 0u) << j;
    }
    // the last row register is only 16 bits of mask; its other fields stay
    EXPECT_EQ(rig.device->peekField("roi/td_roi_y22", "effective"), 0u);
    EXPECT_EQ(rig.device->peekField("roi/td_roi_y22", "Reserved_16"), 1u);
    EXPECT_EQ(rig.device->peekField("roi/td_roi_y22", "Reserved_21_20"), 3u);
}

// Building the tool with an access of its line masks failing (every one in turn): the window is
// unknown, since lines may stay masked; the next window written writes the line masks too.
TEST(RoiTools, AConstructionThatCouldNotSetTheFullWindowLeavesItUnknownUntilAWindowIsWritten) {
    LogCapture log;
    for (const bool genx320 : {false, true}) {
        SCOPED_TRACE(genx320 ? "GenX320" : "IMX636");
        // The IMX636 has 40 column masks and the GenX320 has 10.
        const int lines = genx320 ? 10 : 40;
        auto build = [genx320](const ToolRig& rig) -> std::unique_ptr<CameraTool> {
            if (genx320) {
                return std::make_unique<Genx320ROI>(rig.controller);
            }
            return std::make_unique<Imx636ROI>(rig.controller);
        };
        size_t accesses = 0;
        {
            auto rig = genx320 ? ToolRig::genx320() : imx636WithWindowDone();
            build(rig);
            accesses = rig.device->log().size();
        }
        for (size_t k = 0; k < accesses; ++k) {
            SCOPED_TRACE("access " + std::to_string(k) + " failing");
            auto rig = genx320 ? ToolRig::genx320() : imx636WithWindowDone();
            for (int i = 0; i < lines; ++i) {
                rig.device->pokeField(lineMask('x', i), "effective", 0xFFFF); // masked by an earlier program
            }
            // The k-th access of the construction fails, yet the tool is still built.
            rig.device->failAccess(k);
            auto tool = build(rig);
            EXPECT_EQ(rig.device->log().size(), k + 1) << "nothing written after the failure";
            int x = -1;
            // The window is unknown: some column masks may still hold the value poked above.
            EXPECT_FALSE(tool->getParam("x", x));
            // Writing the width rewrites the column masks, which the loop below then finds
            // cleared.
            ASSERT_TRUE(tool->setParam("width", 100));
            for (int i = 0; i < lines; ++i) {
                EXPECT_EQ(rig.device->peekField(lineMask('x', i), "effective"), 0u) << i;
            }
            ASSERT_TRUE(tool->getParam("x", x));
            // After that write the window is known again, with x at its default of 0.
            EXPECT_EQ(x, 0);
        }
    }
}

TEST(RoiTools, Imx636RefusesAWindowPastTheEdgeKeepsTheOldValueAndWritesOnceTheWindowFits) {
    auto rig = imx636WithWindowDone();
    Imx636ROI tool(rig.controller);
    rig.clear();
    LogCapture log;
    EXPECT_FALSE(tool.setParam("x", 100)); // 100 + 1280 > 1280
    EXPECT_TRUE(log.has(LOG_ERROR, "Error: ROI window exceeds sensor boundaries."));
    EXPECT_TRUE(rig.device->writes().empty());
    int v = -1;
    ASSERT_TRUE(tool.getParam("x", v));
    EXPECT_EQ(v, 0) << "a refused value is not kept";

    // Width 1180 with x 0 fits, and leaves room for x 100 because 100 + 1180 = 1280.
    ASSERT_TRUE(tool.setParam("width", 1180));
    // The end of the window is start plus size: 0 + 1180 in x and the full 720 rows in y.
    // roi_master_en is written after the end address.
    EXPECT_EQ(rig.changes(), (std::vector<std::string>{change("roi_win_end_addr", "roi_win_end_x", 1180),
                                                       change("roi_win_end_addr", "roi_win_end_y", 720),
                                                       change("roi_win_ctrl", "roi_master_en", 1)}));
    EXPECT_EQ(rig.readsAfterLastWrite("roi_win_ctrl"), 3u); // polled until done
    rig.clear();
    ASSERT_TRUE(tool.setParam("x", 100));
    // Both writes of each address register in this call carry the new start 100 and the end 100 +
    // 1180 = 1280.
    EXPECT_EQ(rig.device->fieldWrites("roi_win_start_addr", "roi_win_start_x"), (std::vector<uint32_t>{100, 100}));
    EXPECT_EQ(rig.device->fieldWrites("roi_win_end_addr", "roi_win_end_x"), (std::vector<uint32_t>{1280, 1280}));
    // The y start is untouched and stays at 0.
    EXPECT_EQ(rig.device->peekField("roi_win_start_addr", "roi_win_start_y"), 0u);
    ASSERT_TRUE(tool.getParam("x", v));
    EXPECT_EQ(v, 100);
}

TEST(RoiTools, WindowChecksRunInOrder) {
    struct Case {
        const char* name;
        int value;
        const char* imxError;
        const char* genxError;
    };
    // Each row is one setter call on fresh tools. The first four rows fail the sign checks, where
    // both sensors log the same message. The last three fail the bound checks, where each sensor
    // words its error differently. With x = 2147483647 the boundary error is still expected, not a
    // sum that fits.
    const Case cases[] = {
        {"x", -1, "Error: x and y must be non-negative.", "Error: x and y must be non-negative."},
        {"y", -5, "Error: x and y must be non-negative.", "Error: x and y must be non-negative."},
        {"width", 0, "Error: width and height must be positive.", "Error: width and height must be positive."},
        {"height", -1, "Error: width and height must be positive.", "Error: width and height must be positive."},
        {"width", 1281, "Error: ROI window exceeds sensor boundaries.",
         "Error: x + width must be less than or equal to 320."},
        {"height", 721, "Error: ROI window exceeds sensor boundaries.",
         "Error: y + height must be less than or equal to 320."},
        {"x", 2147483647, "Error: ROI window exceeds sensor boundaries.",
         "Error: x + width must be less than or equal to 320."},
    };
    for (const auto& c : cases) {
        // Fresh rigs and tools per row, so a value from an earlier row cannot bear on this one.
        auto imx = imx636WithWindowDone();
        Imx636ROI imxTool(imx.controller);
        auto genx = ToolRig::genx320();
        Genx320ROI genxTool(genx.controller);
        imx.clear();
        genx.clear();
        LogCapture log;
        EXPECT_FALSE(imxTool.setParam(c.name, c.value)) << c.name << " " << c.value;
        EXPECT_FALSE(genxTool.setParam(c.name, c.value)) << c.name << " " << c.value;
        EXPECT_TRUE(log.has(LOG_ERROR, c.imxError)) << c.name << " " << c.value;
        EXPECT_TRUE(log.has(LOG_ERROR, c.genxError)) << c.name << " " << c.value;
        // A refused window writes nothing on either sensor.
        EXPECT_TRUE(imx.device->writes().empty());
        EXPECT_TRUE(genx.device->writes().empty());
    }
}

TEST(RoiTools, Imx636EnableProgramsTheControlFieldsByMode) {
    for (const std::string mode : {"ROI", "RONI"}) {
        auto rig = imx636WithWindowDone();
        // The flag is poked to the opposite of what enabling writes in that mode, so changes()
        // records it: ROI mode writes 1 and RONI writes 0.
        rig.device->pokeField("roi_ctrl", "td_roi_roni_n_en", mode == "ROI" ? 0 : 1);
        // roi_master_en starts at 1, so its clearing appears among the changes.
        rig.device->pokeField("roi_win_ctrl", "roi_master_en", 1);
        Imx636ROI tool(rig.controller);
        ASSERT_TRUE(tool.setParam("mode", mode));
        rig.clear();
        ASSERT_TRUE(tool.setParam("enable", true));
        // Enabling writes the four roi_ctrl fields in this order and then clears roi_master_en.
        // The window address registers are not written.
        EXPECT_EQ(rig.changes(), (std::vector<std::string>{
                                     change("roi_ctrl", "roi_td_en", 1),
                                     change("roi_ctrl", "td_roi_roni_n_en", mode == "ROI" ? 1 : 0),
                                     change("roi_ctrl", "px_td_rstn", 1),
                                     change("roi_ctrl", "roi_td_shadow_trigger", 1),
                                     change("roi_win_ctrl", "roi_master_en", 0),
                                 }))
            << mode;
        EXPECT_EQ(rig.device->writesTo("roi_win_ctrl").size(), 2u); // roi_win_done = 0 as well
        EXPECT_TRUE(rig.device->writesTo("roi_win_start_addr").empty());
        bool on = false;
        ASSERT_TRUE(tool.getParam("enable", on));
        EXPECT_TRUE(on);
    }
}

// The window is the same in both modes; the RONI flag says the sensor drops the events inside it.
TEST(RoiTools, Imx636RoniProgramsTheWindowWithTheRoniFlag) {
    auto rig = imx636WithWindowDone();
    Imx636ROI tool(rig.controller);
    ASSERT_TRUE(tool.setParam("mode", "RONI"));
    EXPECT_TRUE(rig.device->writesTo("roi_ctrl").empty()); // off: the mode waits for the enabling
    ASSERT_TRUE(tool.setParam("width", 200));
    ASSERT_TRUE(tool.setParam("height", 100));
    ASSERT_TRUE(tool.setParam("x", 100));
    ASSERT_TRUE(tool.setParam("y", 100));
    ASSERT_TRUE(tool.setParam("enable", true));
    // Stored as start and end: x 100 with width 200 ends at 300, and y 100 with height 100 ends at
    // 200.
    EXPECT_EQ(rig.device->peekField("roi_win_start_addr", "roi_win_start_x"), 100u);
    EXPECT_EQ(rig.device->peekField("roi_win_start_addr", "roi_win_start_y"), 100u);
    EXPECT_EQ(rig.device->peekField("roi_win_end_addr", "roi_win_end_x"), 300u);
    EXPECT_EQ(rig.device->peekField("roi_win_end_addr", "roi_win_end_y"), 200u);
    EXPECT_EQ(rig.device->peekField("roi_ctrl", "roi_td_en"), 1u);
    // RONI is the 0 value of this field.
    EXPECT_EQ(rig.device->peekField("roi_ctrl", "td_roi_roni_n_en"), 0u);
    for (const char* name : {"x", "y", "width", "height"}) {
        int value = 0;
        EXPECT_TRUE(tool.getParam(name, value)) << name << ": a written window is known";
    }

    // A change of mode while enabled reaches the sensor at once.
    ASSERT_TRUE(tool.setParam("mode", "ROI"));
    EXPECT_EQ(rig.device->peekField("roi_ctrl", "td_roi_roni_n_en"), 1u);
    ASSERT_TRUE(tool.setParam("mode", "RONI"));
    EXPECT_EQ(rig.device->peekField("roi_ctrl", "td_roi_roni_n_en"), 0u);

    // Mode names are compared case by case: "roi" is refused and the stored mode stays RONI.
    EXPECT_FALSE(tool.setParam("mode", "roi"));
    std::string mode;
    ASSERT_TRUE(tool.getParam("mode", mode));
    EXPECT_EQ(mode, "RONI");
}

TEST(RoiTools, Imx636WindowThatNeverReportsDoneGivesUpAfterAboutASecond) {
    // With -1 the double never reports the window done.
    auto rig = imx636WithWindowDone(-1);
    Imx636ROI tool(rig.controller);
    // The tool is enabled before the window change, so the roi_ctrl check below can tell that it
    // was not enabled again.
    ASSERT_TRUE(tool.setParam("enable", true));
    rig.clear();
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tool.setParam("width", 640));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound of 900 ms sits just under the 1000 ms the error message names.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(30)); // bounded, not a hang
    EXPECT_TRUE(log.has(LOG_ERROR, "ROI window not ready after 1000 ms, giving up."));
    // More than one read of roi_win_ctrl after its last write shows the tool kept polling rather
    // than checking once.
    EXPECT_GT(rig.readsAfterLastWrite("roi_win_ctrl"), 1u);
    // the window was written, the tool was not re-enabled over the unfinished window
    EXPECT_EQ(rig.device->peekField("roi_win_end_addr", "roi_win_end_x"), 640u);
    EXPECT_TRUE(rig.device->writesTo("roi_ctrl").empty());
}

TEST(RoiTools, Genx320ConstructionClearsTheMasksAndStopsTheMaster) {
    auto rig = ToolRig::genx320();
    // Both running fields are poked on, so their clearing appears in changes().
    rig.device->pokeField("roi_master_ctrl", "roi_master_run", 1);
    rig.device->pokeField("roi_ctrl", "roi_td_en", 1);
    Genx320ROI tool(rig.controller);
    // 24 writes in all, two more than the 22 field changes checked below. Those changes are the 20
    // line masks, then roi_td_en, then roi_master_run.
    EXPECT_EQ(rig.device->writes().size(), 24u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(rig.device->peek(lineMask('x', i)), 0u) << i;
        EXPECT_EQ(rig.device->peek(lineMask('y', i)), 0u) << i;
    }
    const auto trace = rig.changes();
    ASSERT_EQ(trace.size(), 22u);
    EXPECT_EQ(trace[0], change("roi/td_roi_x00", "effective", 0));
    EXPECT_EQ(trace[19], change("roi/td_roi_y09", "effective", 0));
    EXPECT_EQ(trace[20], change("roi_ctrl", "roi_td_en", 0));
    EXPECT_EQ(trace[21], change("roi_master_ctrl", "roi_master_run", 0));
    // Construction writes no window.
    EXPECT_TRUE(rig.device->writesTo("roi_win_x0").empty());
}

TEST(RoiTools, Genx320WindowIsMirroredInBothAxes) {
    auto rig = ToolRig::genx320();
    Genx320ROI tool(rig.controller);
    // The fresh window is 1 x 1, so x 319 fits. Mirrored, it ends at 320 - 319 = 1 and starts at 1
    // - 1 = 0.
    ASSERT_TRUE(tool.setParam("x", 319)); // fresh window is 1 x 1
    EXPECT_EQ(rig.device->peekField("roi_win_x0", "roi_win_start_x"), 0u);
    EXPECT_EQ(rig.device->peekField("roi_win_x0", "roi_win_end_p1_x"), 1u);

    ASSERT_TRUE(tool.setParam("x", 10));
    ASSERT_TRUE(tool.setParam("y", 20));
    ASSERT_TRUE(tool.setParam("width", 100));
    rig.clear();
    ASSERT_TRUE(tool.setParam("height", 50));
    // Mirrored: end = 320 - x and start = end - size. x 10 with width 100 gives end 310 and start
    // 210; y 20 with height 50 gives end 300 and start 250.
    EXPECT_EQ(rig.device->peekField("roi_win_x0", "roi_win_start_x"), 210u);
    EXPECT_EQ(rig.device->peekField("roi_win_x0", "roi_win_end_p1_x"), 310u);
    EXPECT_EQ(rig.device->peekField("roi_win_y0", "roi_win_start_y"), 250u);
    EXPECT_EQ(rig.device->peekField("roi_win_y0", "roi_win_end_p1_y"), 300u);
    // not enabled: the master is not started
    EXPECT_EQ(rig.device->peekField("roi_master_ctrl", "roi_master_en"), 0u);
    // One window, in master mode 0, which is the ROI mode.
    EXPECT_EQ(rig.device->peekField("roi_master_ctrl", "roi_win_nb"), 1u);
    EXPECT_EQ(rig.device->peekField("roi_master_ctrl", "roi_master_mode"), 0u);
    // Setting only the height still wrote the x window register twice.
    EXPECT_EQ(rig.device->writesTo("roi_win_x0").size(), 2u);
}

TEST(RoiTools, Genx320EnablingStartsTheMasterAndRoniSelectsItsMode) {
    auto rig = ToolRig::genx320();
    Genx320ROI tool(rig.controller);
    rig.clear();
    ASSERT_TRUE(tool.setParam("mode", "RONI")); // disabled: nothing written
    EXPECT_TRUE(rig.device->writes().empty());
    ASSERT_TRUE(tool.setParam("enable", true));
    // RONI selects master mode 1. Enabling also sets roi_master_en, roi_master_run and roi_td_en.
    EXPECT_EQ(rig.device->peekField("roi_master_ctrl", "roi_master_mode"), 1u);
    EXPECT_EQ(rig.device->peekField("roi_master_ctrl", "roi_master_en"), 1u);
    EXPECT_EQ(rig.device->peekField("roi_master_ctrl", "roi_master_run"), 1u);
    EXPECT_EQ(rig.device->peekField("roi_ctrl", "roi_td_en"), 1u);
    rig.clear();
    ASSERT_TRUE(tool.setParam("mode", "ROI")); // enabled: rewritten at once
    EXPECT_EQ(rig.device->peekField("roi_master_ctrl", "roi_master_mode"), 0u);
    EXPECT_FALSE(rig.device->writes().empty());
}

TEST(RoiTools, Genx320DisablingRestoresTheFullWindow) {
    auto rig = ToolRig::genx320();
    Genx320ROI tool(rig.controller);
    ASSERT_TRUE(tool.setParam("enable", true));
    // The width is set to 50 while enabled; disabling then brings the getters back to the full 320
    // x 320 window at 0, 0.
    ASSERT_TRUE(tool.setParam("width", 50));
    ASSERT_TRUE(tool.setParam("enable", false));
    EXPECT_EQ(rig.device->peekField("roi_master_ctrl", "roi_master_run"), 0u);
    EXPECT_EQ(rig.device->peekField("roi_ctrl", "roi_td_en"), 0u);
    for (const auto& [name, expected] : {std::pair{"x", 0}, {"y", 0}, {"width", 320}, {"height", 320}}) {
        int v = -1;
        ASSERT_TRUE(tool.getParam(name, v));
        EXPECT_EQ(v, expected) << name;
    }
    LogCapture log;
    rig.clear();
    // x 1 with the restored width 320 gives 321, past 320.
    EXPECT_FALSE(tool.setParam("x", 1)); // nothing stored on refusal
    EXPECT_TRUE(log.has(LOG_ERROR, "Error: x + width must be less than or equal to 320."));
    int x = -1;
    ASSERT_TRUE(tool.getParam("x", x));
    EXPECT_EQ(x, 0);
    EXPECT_TRUE(rig.device->writes().empty());
    // Shrinking the width first makes x 1 fit: 1 + 300 = 301.
    ASSERT_TRUE(tool.setParam("width", 300));
    EXPECT_TRUE(tool.setParam("x", 1));
}

TEST(RoiTools, ToolInfoListsWidthAndHeightUnderOtherNames) {
    auto imx = imx636WithWindowDone();
    Imx636ROI imxTool(imx.controller);
    auto genx = ToolRig::genx320();
    Genx320ROI genxTool(genx.controller);
    for (CameraTool* tool : {static_cast<CameraTool*>(&imxTool), static_cast<CameraTool*>(&genxTool)}) {
        const auto info = tool->getToolInfo();
        EXPECT_EQ(info.type, ROI);
        EXPECT_EQ(info.name, "ROI");
        // The listed names end with "x_width" and "y_height". The getters refuse these as unknown,
        // while "width" and "height" work.
        EXPECT_EQ(info.parameters, (std::vector<std::string>{"enable", "mode", "x", "y", "x_width", "y_height"}));
        LogCapture log;
        int v = -1;
        EXPECT_FALSE(tool->getParam("x_width", v));
        EXPECT_TRUE(log.has(LOG_ERROR, "Parameter x_width not found"));
        EXPECT_TRUE(tool->getParam("width", v));
        IntParameterInfo info2;
        ASSERT_TRUE(tool->getParamInfo("height", info2));
        EXPECT_EQ(info2.min, 0);
        EXPECT_EQ(info2.defaultValue, 0);
        EXPECT_EQ(info2.unit, "pixel");
    }
    IntParameterInfo x;
    ASSERT_TRUE(imxTool.getParamInfo("x", x));
    // The bound of x is the sensor's width: 1280 on the IMX636 and 320 on the GenX320.
    EXPECT_EQ(x.max, 1280);
    ASSERT_TRUE(genxTool.getParamInfo("x", x));
    EXPECT_EQ(x.max, 320);
    EXPECT_EQ(imxTool.getToolInfo().description, "ROI of DVS cameras with IMX636 sensor");
    EXPECT_EQ(genxTool.getToolInfo().description, "ROI of DVS cameras with GenX320 sensor");
    const auto all = imxTool.getAllParamInfo();
    EXPECT_EQ(all.at("enable").description, "Set whether the Event Trail Filter function is enabled");
    EXPECT_EQ(genxTool.getAllParamInfo().at("enable").description, "Set whether ROI is enabled");
}
