/*
 * Tests how a format text such as "EVT3;height=720;width=1280" is read, and how a decoder is
 * chosen from it. The text is split at ';' into an encoding name and key=value options, all kept
 * exactly as written. The encoding type is found only when the name matches "EVT3" exactly. Only
 * that encoding yields an EVT3Decoder. A missing or unparsable width or height makes the factory
 * throw rather than return null.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "QuelnorHal/EventStream/DecoderFactory.h"
#include "QuelnorHal/EventStream/EVT3Decoder.h"
#include "QuelnorHal/EventStream/RawEventStreamFormat.h"

using namespace quelnor;

TEST(RawEventStreamFormat, SplitsEncodingAndOptions) {
    RawEventStreamFormat format("EVT3;height=720;width=1280");
    EXPECT_EQ(format.getEncodingTypeStr(), "EVT3");
    EXPECT_EQ(format.getEncodingType(), EVT3);
    EXPECT_TRUE(format.contains("width"));
    EXPECT_TRUE(format.contains("height"));
    EXPECT_FALSE(format.contains("depth"));
    EXPECT_EQ(format["height"], "720");
    EXPECT_EQ(format["width"], "1280");
    // Asking for an absent option throws std::out_of_range, and its message names the key.
    try {
        (void)format["depth"];
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "option not found: depth");
    }
}

TEST(RawEventStreamFormat, KeepsTextAsWrittenAndLaterKeysWin) {
    struct Case {
        const char* text;
        const char* encoding;
        int type;
        std::vector<std::pair<std::string, std::string>> options;
    };
    // Type -1 marks an unrecognised name: lowercase, a trailing space or an empty text. Spaces
    // around keys and values are kept. A repeated key keeps its last value. A part without '=' is
    // a key with an empty value. A value is split at its first '=' only. A trailing ';' adds an
    // empty key.
    const Case cases[] = {
        {"evt3;height=720;width=1280", "evt3", -1, {{"height", "720"}}},
        {"EVT3", "EVT3", 0, {}},
        {"", "", -1, {}},
        {"EVT3 ;a=1", "EVT3 ", -1, {{"a", "1"}}},
        {"EVT3; w = 5 ", "EVT3", 0, {{" w ", " 5 "}}},
        {"EVT3;a=1;a=2", "EVT3", 0, {{"a", "2"}}},
        {"EVT3;flag;k=v=w", "EVT3", 0, {{"flag", ""}, {"k", "v=w"}}},
        {"EVT3;width=640;", "EVT3", 0, {{"width", "640"}, {"", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RawEventStreamFormat format(c.text);
        EXPECT_EQ(format.getEncodingTypeStr(), c.encoding);
        // The cast lets the enum be compared with the plain numbers 0 and -1.
        EXPECT_EQ(static_cast<int>(format.getEncodingType()), c.type);
        for (const auto& [key, value] : c.options) {
            ASSERT_TRUE(format.contains(key)) << key;
            EXPECT_EQ(format[key], value);
        }
    }
}

TEST(RawEventStreamFormat, CopiesAreIndependent) {
    RawEventStreamFormat a("EVT3;height=320;width=320");
    RawEventStreamFormat b = a;
    // Assigning a new format to b must leave a's options untouched.
    b = RawEventStreamFormat("X;k=v");
    EXPECT_EQ(a["width"], "320");
    EXPECT_EQ(b.getEncodingTypeStr(), "X");
    RawEventStreamFormat c(std::move(a));
    EXPECT_EQ(c["height"], "320");
}

TEST(DecoderFactory, MakesEvt3DecoderOfTheGivenSize) {
    auto decoder = DecoderFactory::createUniqueDecoder(RawEventStreamFormat("EVT3;height=320;width=320"));
    ASSERT_NE(decoder, nullptr);
    auto* evt3 = dynamic_cast<EVT3Decoder*>(decoder.get());
    ASSERT_NE(evt3, nullptr);
    // The EVT3 decoder reads raw events 2 bytes long.
    EXPECT_EQ(decoder->getRawEventSizeBytes(), 2);
}

TEST(DecoderFactory, RefusesOtherEncodingsAndReportsBadOptions) {
    // A lowercase name is refused just as a different encoding is.
    EXPECT_EQ(DecoderFactory::createUniqueDecoder(RawEventStreamFormat("evt3;height=720;width=1280")), nullptr);
    EXPECT_EQ(DecoderFactory::createUniqueDecoder(RawEventStreamFormat("EVT2;height=720;width=1280")), nullptr);
    try {
        // A missing width is not a refusal; the lookup's std::out_of_range reaches the caller.
        DecoderFactory::createUniqueDecoder(RawEventStreamFormat("EVT3;height=720"));
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "option not found: width");
    }
    // A width or height that is not a number throws std::invalid_argument, and one too large to
    // hold throws std::out_of_range.
    EXPECT_THROW(DecoderFactory::createUniqueDecoder(RawEventStreamFormat("EVT3;height=tall;width=1280")),
                 std::invalid_argument);
    EXPECT_THROW(DecoderFactory::createUniqueDecoder(RawEventStreamFormat("EVT3;height=720;width=99999999999")),
                 std::out_of_range);
}
