// An export opens its H.264 encoder once. Its own program: it counts the encoder sessions from
// FFmpeg's log with a callback of its own, in place of the SDK's.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "QuelnorDriver/FileReader/RawFileReader.h"
#include "VideoTestUtil.h"

using namespace quelnor;
using namespace quelnor::videotest;

namespace {

// libx264 says this once each time it is opened.
constexpr const char* X264_OPEN_LINE = "using cpu capabilities";

std::atomic<int> x264Opens{0};

void countX264Opens(void* object, int, const char* format, va_list args) {
    const AVClass* avClass = object != nullptr ? *static_cast<const AVClass* const*>(object) : nullptr;
    if (avClass == nullptr || avClass->item_name == nullptr || std::strcmp(avClass->item_name(object), "libx264") != 0) {
        return;
    }
    char line[1024];
    std::vsnprintf(line, sizeof(line), format, args);
    if (std::strstr(line, X264_OPEN_LINE) != nullptr) {
        ++x264Opens;
    }
}

} // namespace

TEST(VideoExport, OpensItsEncoderOnceAndASecondExportOnceMore) {
    av_log_set_callback(&countX264Opens);
    TempDir dir;
    const std::string recording = dir.file("recording.raw");
    std::filesystem::copy_file(QUELNOR_TEST_RECORDING, recording);
    RawFileReader reader(recording);
    ASSERT_TRUE(reader.loadFile());
    uint64_t start = 0;
    ASSERT_TRUE(reader.getStartTimeStamp(start));

    ASSERT_TRUE(reader.exportEventDataToVideo(start, start + 100000, dir.file("first.mp4")));
    EXPECT_EQ(x264Opens.load(), 1);
    ASSERT_TRUE(reader.exportEventDataToVideo(start, start + 100000, dir.file("second.mp4")));
    EXPECT_EQ(x264Opens.load(), 2);
    EXPECT_EQ(probeVideoStream(dir.file("second.mp4"))["codec_name"], "h264");
}
