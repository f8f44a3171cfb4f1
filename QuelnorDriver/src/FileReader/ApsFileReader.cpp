/*
 * Picks the reader for a recorded frame file by its extension: only a path whose text from the
 * last dot equals ".mp4" exactly (case-sensitive) gets an Mp4FileReader; any other path logs an
 * error and yields null.
 */
#include "QuelnorDriver/FileReader/ApsFileReader.h"

#include "QuelnorBase/Logger.h"
#include "QuelnorDriver/FileReader/Mp4FileReader.h"

namespace quelnor {

namespace {

constexpr const char* MP4_EXTENSION = ".mp4";

} // namespace

ApsFileReader::ApsFileReader(const std::string&) {}

std::unique_ptr<ApsFileReader> ApsFileReader::createFileReader(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || path.compare(dot, std::string::npos, MP4_EXTENSION) != 0) {
        QN_ERROR("No frame file reader for %s: frame recordings end in %s.", path.c_str(), MP4_EXTENSION);
        return nullptr;
    }
    return std::make_unique<Mp4FileReader>(path);
}

} // namespace quelnor
