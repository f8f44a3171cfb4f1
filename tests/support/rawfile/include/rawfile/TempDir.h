#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quelnor::test {

// A fresh directory under the system's temporary directory, removed with everything in it when the
// object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

std::vector<uint8_t> readFileBytes(const std::string& path);

// Which file a path names and what it holds: equal only for the same file (its inode) with the same
// bytes and permissions, so a file replaced by a copy of itself differs.
struct FileState {
    std::vector<uint8_t> bytes;
    uint64_t inode = 0;
    uint32_t mode = 0;

    bool operator==(const FileState& other) const = default;
};
FileState fileState(const std::string& path);
std::ostream& operator<<(std::ostream& out, const FileState& state);
// The names of a directory's entries, sorted.
std::vector<std::string> entryNames(const std::string& dir);
void writeFileBytes(const std::string& path, const std::string& header, const std::vector<uint8_t>& data);

} // namespace quelnor::test
