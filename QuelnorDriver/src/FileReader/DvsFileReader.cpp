/*
 * Picks a reader for a recording path: only a path ending in ".raw" gets one, a RawFileReader; any
 * other path is logged and answered with nullptr.
 */
#include "QuelnorDriver/FileReader/DvsFileReader.h"

#include "QuelnorBase/Logger.h"
#include "QuelnorDriver/FileReader/RawFileReader.h"

namespace quelnor {

namespace {
constexpr const char* RAW_FILE_EXTENSION = ".raw";
}

std::unique_ptr<DvsFileReader> DvsFileReader::createFileReader(const std::string& path) {
    const size_t dot = path.rfind('.');
    // The ending is taken from the last dot and compared case-sensitively, so "a.raw.bak" and
    // "a.RAW" are refused.
    if (dot == std::string::npos || path.compare(dot, std::string::npos, RAW_FILE_EXTENSION) != 0) {
        QN_ERROR("No event file reader for %s: event recordings end in %s.", path.c_str(), RAW_FILE_EXTENSION);
        return nullptr;
    }
    return std::make_unique<RawFileReader>(path);
}

} // namespace quelnor
