#pragma once

#include <string>

#include "rawfile/TempDir.h"

namespace quelnor::test {

// A folder nobody may write to, holding a copy of one file, for one test. Root writes through a
// folder's permission bits, so for root it is a tmpfs remounted read-only after the copy; for others
// a folder without write permission. ok() is false when neither could be made.
class ReadOnlyFolder {
public:
    // Copies `source` into the folder as `name`.
    ReadOnlyFolder(const std::string& source, const std::string& name);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool ok() const { return ready; }
    const std::string& path() const { return folder; }
    std::string file(const std::string& name) const { return folder + "/" + name; }

private:
    TempDir base;
    std::string folder;
    bool mounted = false;
    bool ready = false;
};

} // namespace quelnor::test
