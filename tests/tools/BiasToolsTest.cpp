/*
 * Checks the bias tools over ToolRig's simulated registers. Each bias is an offset from a
 * reference: the low bits of its register, read when the tool is built. Setting a bias writes
 * reference plus offset, clamped into the bias field, under fixed upper bits. Only int access is
 * served; other types and unknown names fail with a log line and no device access. A reference
 * read that fails is retried at the bias's next use.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "LogCapture.h"
#include "QuelnorHal/camera/tools/biases/Genx320Biases.h"
#include "QuelnorHal/camera/tools/biases/Imx636Biases.h"
#include "ToolRig.h"

using namespace quelnor;
using namespace quelnor::test;

TEST(BiasTools, OffsetsStartAtZeroAndTheReferenceIsTheLowByteReadAtConstruction) {
    auto rig = ToolRig::imx636();
    // The reference low byte here is 0x40 = 64.
    rig.device->poke("bias/bias_diff_on", 0x11A10040);
    Imx636Biases tool(rig.controller);
    for (const auto* name : {"bias_fo", "bias_hpf", "bias_diff_on", "bias_diff", "bias_diff_off", "bias_refr"}) {
        int v = 99;
        ASSERT_TRUE(tool.getParam(name, v)) << name;
        // Every offset starts at 0, whatever the reference.
        EXPECT_EQ(v, 0) << name;
    }
    IntParameterInfo info;
    ASSERT_TRUE(tool.getParamInfo("bias_refr", info));
    // For bias_refr, the reference 0x14 = 20 plus the max 235 reaches 255, the top of the byte
    // field.
    EXPECT_EQ(info.min, -20);
    EXPECT_EQ(info.max, 235);
    EXPECT_EQ(info.unit, "%");
    EXPECT_EQ(info.defaultValue, 0x14); // idac_ctl's reset value
    ASSERT_TRUE(tool.getParamInfo("bias_diff_on", info));
    EXPECT_EQ(info.defaultValue, 0x40);
    // Int info from this tool carries no getter or setter.
    EXPECT_FALSE(info.getter);
    EXPECT_FALSE(info.setter);
}

TEST(BiasTools, SetWritesReferencePlusClampedOffsetWithTheFixedUpperBits) {
    auto rig = ToolRig::imx636();
    rig.device->poke("bias/bias_diff_on", 0x11A10040);
    Imx636Biases tool(rig.controller);
    rig.clear();

    ASSERT_TRUE(tool.setParam("bias_diff_on", 10));
    // 0x40 + 10 = 0x4A in the low byte, with the upper bits unchanged.
    EXPECT_EQ(rig.device->writesTo("bias/bias_diff_on"), std::vector<uint32_t>{0x11A1004A});
    int v = 0;
    ASSERT_TRUE(tool.getParam("bias_diff_on", v));
    EXPECT_EQ(v, 10);

    ASSERT_TRUE(tool.setParam("bias_diff_on", 500)); // clamped to 145
    // 64 + 145 = 209 = 0xD1. getParam then reports the clamped 145, not 500.
    EXPECT_EQ(rig.device->peek("bias/bias_diff_on"), 0x11A100D1u);
    ASSERT_TRUE(tool.getParam("bias_diff_on", v));
    EXPECT_EQ(v, 145);

    ASSERT_TRUE(tool.setParam("bias_diff_on", 0)); // back to the reference
    EXPECT_EQ(rig.device->peek("bias/bias_diff_on"), 0x11A10040u);
    EXPECT_EQ(rig.device->peekField("bias/bias_diff_on", "single_transfer"), 1u);
    EXPECT_EQ(rig.device->peekField("bias/bias_diff_on", "Reserved_27_8"), 0x1A100u);

    ASSERT_TRUE(tool.setParam("bias_fo", 5)); // maximum 0
    // The offset 5 clamps to 0, and the write carries low byte 0.
    EXPECT_EQ(rig.device->writesTo("bias/bias_fo"), std::vector<uint32_t>{0x11A10000});
}

TEST(BiasTools, SumOutsideTheBiasFieldIsClampedIntoIt) {
    struct Case {
        const char* name;
        uint32_t initial; // register before the tool is built
        int offset;
        uint32_t written;
    };
    // 200 + 200 = 400 becomes 0xFF, 5 − 20 = −15 becomes 0, and 20 + 235 = 255 fits exactly.
    const Case imx636Cases[] = {
        {"bias_diff_off", 0x11A100C8, 200, 0x11A100FF}, // 200 + 200 would reach bit 8
        {"bias_fo", 0x11A10005, -20, 0x11A10000},       // 5 - 20 would borrow from the upper bits
        {"bias_refr", 0x11A10014, 235, 0x11A100FF},
    };
    for (const auto& c : imx636Cases) {
        auto rig = ToolRig::imx636();
        rig.device->poke(std::string("bias/") + c.name, c.initial);
        Imx636Biases tool(rig.controller);
        ASSERT_TRUE(tool.setParam(c.name, c.offset)) << c.name;
        EXPECT_EQ(rig.device->peek(std::string("bias/") + c.name), c.written) << c.name;
    }
    // The GenX320 bias field is 7 bits wide.
    auto rig = ToolRig::genx320();
    rig.device->poke("bias/bias_hpf_lv0", 0x10000050);
    Genx320Biases tool(rig.controller);
    ASSERT_TRUE(tool.setParam("bias_hpf_lv0", 127));
    // 0x50 = 80 plus 127 is 207, clamped to 127 = 0x7F. The upper bits come out as 0x11A1 although
    // the poked register held 0x1000, so they are fixed, not carried over.
    EXPECT_EQ(rig.device->peek("bias/bias_hpf_lv0"), 0x11A1007Fu);
    EXPECT_EQ(rig.device->peekField("bias/bias_hpf_lv0", "single"), 1u);
}

TEST(BiasTools, Genx320OffsetsSpanTheWholeFieldFromTheResetValues) {
    auto rig = ToolRig::genx320();
    Genx320Biases tool(rig.controller);
    const auto all = tool.getAllParamInfo();
    std::vector<std::string> keys;
    // getAllParamInfo yields keys in sorted order, while getToolInfo().parameters begins with
    // bias_pr_hv0.
    for (const auto& [key, info] : all) {
        keys.push_back(key);
        EXPECT_EQ(info.type, INT);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"bias_diff_lv0", "bias_diff_off_lv0", "bias_diff_on_lv0", "bias_fo_hv0",
                                              "bias_hpf_lv0", "bias_pr_hv0", "bias_refr_lv0"}));
    for (const auto& key : keys) {
        IntParameterInfo info;
        ASSERT_TRUE(tool.getParamInfo(key, info));
        // For every key, min is minus the reset value, so min lands the field on 0 and max on 127.
        EXPECT_EQ(-info.min, info.defaultValue) << key; // the reset value
        ASSERT_TRUE(tool.setParam(key, info.min));
        EXPECT_EQ(rig.device->peekField("bias/" + key, "bias_ctl"), 0u) << key;
        ASSERT_TRUE(tool.setParam(key, info.max));
        EXPECT_EQ(rig.device->peekField("bias/" + key, "bias_ctl"), 127u) << key;
        int v = 0;
        ASSERT_TRUE(tool.getParam(key, v));
        EXPECT_EQ(v, info.max);
    }
    const auto info = tool.getToolInfo();
    EXPECT_EQ(info.type, BIAS);
    EXPECT_EQ(info.name, "Biases");
    EXPECT_EQ(info.description, "Biases of DVS cameras with GenX320 sensor");
    EXPECT_EQ(info.parameters.front(), "bias_pr_hv0");
}

TEST(BiasTools, OnlyIntAccessIsServedAndNamesArePrefixed) {
    auto rig = ToolRig::imx636();
    Imx636Biases tool(rig.controller);
    rig.clear();
    LogCapture log;
    // The float, bool and string setters and the float getter all fail, and each log line names
    // the parameter and the tool.
    EXPECT_FALSE(tool.setParam("bias_fo", 1.0f));
    EXPECT_TRUE(log.has(LOG_ERROR, "Set float parameter function not implemented: parameter bias_fo of Biases"));
    float f = 3.0f;
    EXPECT_FALSE(tool.getParam("bias_fo", f));
    EXPECT_TRUE(log.has(LOG_ERROR, "Get float parameter function not implemented: parameter bias_fo of Biases"));
    EXPECT_FALSE(tool.setParam("bias_fo", true));
    EXPECT_TRUE(log.has(LOG_ERROR, "Set bool parameter function not implemented: parameter bias_fo of Biases"));
    EXPECT_FALSE(tool.setParam("bias_fo", "1"));
    EXPECT_TRUE(log.has(LOG_ERROR, "Set string/enum parameter function not implemented: parameter bias_fo of Biases"));

    EXPECT_FALSE(tool.setParam("bias_nope", 1));
    EXPECT_TRUE(log.has(LOG_ERROR, "Parameter bias_nope not found"));
    // None of these refused calls touch the device.
    EXPECT_TRUE(rig.device->log().empty());

    const auto all = tool.getAllParamInfo();
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(all.count("bias_fo"), 1u);
    EXPECT_EQ(all.at("bias_fo").description, "FO bias");
    EXPECT_EQ(tool.getToolInfo().description, "Biases of DVS cameras with IMX636 sensor");
}

TEST(BiasTools, AToolOverTheOtherSensorsMapThrows) {
    auto rig = ToolRig::genx320();
    try {
        // The IMX636 tool looks up registers the GenX320 map lacks, so the controller's lookup
        // throws from inside the constructor.
        Imx636Biases tool(rig.controller);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RegisterController: Register not found");
    }
}

// A reference that could not be read when the tool was built is read at the bias's next use; until
// then the bias is neither reported nor written, since an offset from a made-up reference is wrong.
TEST(BiasTools, AReferenceThatCouldNotBeReadIsReadAtTheNextUse) {
    auto rig = ToolRig::imx636();
    rig.device->poke("bias/bias_diff_on", 0x11A10040);
    // failReads(1, addr) makes the next read of that register fail.
    rig.device->failReads(1, rig.device->addressOf("bias/bias_diff_on"));
    LogCapture log;
    Imx636Biases tool(rig.controller);
    EXPECT_TRUE(log.has(LOG_ERROR, "Bias bias/bias_diff_on: its reference value could not be read"));

    rig.device->failReads(1, rig.device->addressOf("bias/bias_diff_on"));
    rig.clear();
    // The retried reference read fails too, so nothing is written and setParam fails.
    EXPECT_FALSE(tool.setParam("bias_diff_on", 10));
    EXPECT_TRUE(rig.device->writes().empty());

    // The reads now succeed: the reference is 0x40, the write is 0x4A, and info reports the
    // reference as the default.
    ASSERT_TRUE(tool.setParam("bias_diff_on", 10));
    EXPECT_EQ(rig.device->writesTo("bias/bias_diff_on"), std::vector<uint32_t>{0x11A1004A});
    IntParameterInfo info;
    ASSERT_TRUE(tool.getParamInfo("bias_diff_on", info));
    EXPECT_EQ(info.defaultValue, 0x40);
    int v = 0;
    ASSERT_TRUE(tool.getParam("bias_diff_on", v));
    EXPECT_EQ(v, 10);

    rig.device->failReads(1, rig.device->addressOf("bias/bias_diff_on"));
    v = 77;
    // A failed read makes getParam fail and leaves v at 77.
    EXPECT_FALSE(tool.getParam("bias_diff_on", v));
    EXPECT_EQ(v, 77);
    rig.device->failWrites(1, rig.device->addressOf("bias/bias_diff_on"));
    // A failed write makes setParam fail.
    EXPECT_FALSE(tool.setParam("bias_diff_on", 3));
}
