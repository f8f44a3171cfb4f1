// FFmpeg's own messages go through the SDK's logger, never straight to standard error: at the default
// level an export prints nothing of FFmpeg's (libx264's settings and statistics are details), while
// FFmpeg's errors reach the log as error lines that name the FFmpeg component.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "QuelnorBase/Logger.h"
#include "QuelnorDriver/FileReader/Mp4FileReader.h"
#include "QuelnorDriver/FileReader/RawFileReader.h"
#include "VideoTestUtil.h"

using namespace quelnor;
using namespace quelnor::videotest;

namespace {

constexpr uint64_t EXPORT_SPAN_US = 200000;

std::vector<test::LogLine> ffmpegLines(const test::LogCapture& log) {
    std::vector<test::LogLine> lines;
    for (const test::LogLine& line : log.lines()) {
        if (line.text.rfind("FFmpeg ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Exports the first EXPORT_SPAN_US of the test recording (a copy, so its index lands in `dir`).
void exportShortVideo(const TempDir& dir, const std::string& out) {
    const std::string recording = dir.file("recording.raw");
    std::filesystem::copy_file(QUELNOR_TEST_RECORDING, recording);
    RawFileReader reader(recording);
    ASSERT_TRUE(reader.loadFile());
    uint64_t start = 0;
    ASSERT_TRUE(reader.getStartTimeStamp(start));
    ASSERT_TRUE(reader.exportEventDataToVideo(start, start + EXPORT_SPAN_US, out));
}

} // namespace

TEST(FfmpegLog, AnExportAtTheDefaultLevelPrintsNothingOfFfmpegs) {
    ASSERT_EQ(Logger::Instance().getLogLevel(), LOG_INFO);
    TempDir dir;
    test::LogCapture log;
    testing::internal::CaptureStderr();
    exportShortVideo(dir, dir.file("out.mp4"));
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderrText, "");
    EXPECT_TRUE(ffmpegLines(log).empty()) << ffmpegLines(log).front().text;
    EXPECT_EQ(probeVideoStream(dir.file("out.mp4"))["codec_name"], "h264");
}

TEST(FfmpegLog, FfmpegsErrorsReachTheLogAsErrorLinesAndNotStandardError) {
    TempDir dir;
    exportShortVideo(dir, dir.file("whole.mp4"));
    // Cut before its index (the MP4 "moov" box, written last): FFmpeg finds no index.
    std::vector<uint8_t> bytes = readFile(dir.file("whole.mp4"));
    bytes.resize(bytes.size() / 2);
    writeFile(dir.file("cut.mp4"), bytes);

    test::LogCapture log;
    testing::internal::CaptureStderr();
    Mp4FileReader reader(dir.file("cut.mp4"));
    EXPECT_FALSE(reader.loadFile());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<test::LogLine> lines = ffmpegLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().level, LOG_ERROR);
    EXPECT_NE(lines.front().text.find("moov atom not found"), std::string::npos) << lines.front().text;
}
