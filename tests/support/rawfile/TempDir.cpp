/*
 * Test file helpers: a temporary directory removed with all its contents when destroyed, plus
 * functions that read, write, stat and list files. They throw when a file cannot be opened,
 * stat'ed or written.
 */
#include "rawfile/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quelnor::test {

TempDir::TempDir() {
    // mkdtemp replaces the six trailing X characters in place and creates the directory with mode
    // 0700, so pattern ends up holding the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "quelnor-raw-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    dir = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are swallowed so that destruction never throws.
    std::filesystem::remove_all(dir, ignored);
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

FileState fileState(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    // The inode stays the same when a file is rewritten in place and changes when the path is
    // replaced by a new file, so the two cases can be told apart.
    return FileState{readFileBytes(path), static_cast<uint64_t>(status.st_ino), static_cast<uint32_t>(status.st_mode)};
}

std::ostream& operator<<(std::ostream& out, const FileState& state) {
    // The mode prints in octal with a leading 0; for example, a regular rw-r--r-- file prints
    // 0100644. dec is restored so later output on the stream stays decimal.
    return out << state.bytes.size() << " bytes, inode " << state.inode << ", mode 0" << std::oct << state.mode
               << std::dec;
}

std::vector<std::string> entryNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted, since directory_iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

void writeFileBytes(const std::string& path, const std::string& header, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // One check covers the open and both writes. A failed stream skips the next write, so any
    // earlier failure is still caught here.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace quelnor::test
