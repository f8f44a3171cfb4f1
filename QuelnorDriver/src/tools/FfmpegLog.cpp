// FFmpeg's own messages (its encoders', decoders' and muxers', libx264's among them) go through the
// SDK's logger instead of straight to standard error, so Logger's level rules them like every other
// line. FFmpeg's info level carries encoder settings and statistics: those are details (debug here).
// Installed when the library loads; an application that wants FFmpeg's log for itself sets its own
// callback with av_log_set_callback afterwards.
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

#include "QuelnorBase/Logger.h"

namespace quelnor {

namespace {

constexpr size_t FFMPEG_LINE_SIZE = 1024;

// The SDK's level for an FFmpeg level; false for FFmpeg's debug and trace levels, which are dropped.
bool toLogLevel(int ffmpegLevel, LogLevelType& level) {
    if (ffmpegLevel <= AV_LOG_FATAL) {
        level = LOG_CRITICAL;
    } else if (ffmpegLevel <= AV_LOG_ERROR) {
        level = LOG_ERROR;
    } else if (ffmpegLevel <= AV_LOG_WARNING) {
        level = LOG_WARN;
    } else if (ffmpegLevel <= AV_LOG_INFO) {
        level = LOG_DEBUG;
    } else if (ffmpegLevel <= AV_LOG_VERBOSE) {
        level = LOG_TRACE;
    } else {
        return false;
    }
    return true;
}

void logFfmpegLine(void* object, int ffmpegLevel, const char* format, va_list args) {
    LogLevelType level = LOG_INFO;
    if (ffmpegLevel == AV_LOG_QUIET || !toLogLevel(ffmpegLevel, level)) {
        return;
    }
    char line[FFMPEG_LINE_SIZE];
    std::vsnprintf(line, sizeof(line), format, args);
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
        line[--length] = '\0';
    }
    if (length == 0) {
        return;
    }
    // The component that speaks ("libx264", "mp4"), from the object's class when it has one.
    const AVClass* avClass = object != nullptr ? *static_cast<const AVClass* const*>(object) : nullptr;
    const char* component = avClass != nullptr && avClass->item_name != nullptr ? avClass->item_name(object) : "";
    Logger::Instance().log_(level, __FILE__, __LINE__, "FFmpeg %s: %s", component, line);
}

[[maybe_unused]] const bool installed = [] {
    av_log_set_callback(&logFfmpegLine);
    return true;
}();

} // namespace

} // namespace quelnor
