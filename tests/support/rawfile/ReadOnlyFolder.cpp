/*
 * Builds a folder holding one copy of a file that the process cannot change. As root, a tmpfs is
 * mounted there and remounted read-only, since root ignores permission bits. Otherwise, permission
 * bits are cleared on both the file and the folder. ready is true only when every step succeeded.
 * The destructor unmounts or restores owner permissions.
 */
#include "rawfile/ReadOnlyFolder.h"

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace quelnor::test {

namespace {
constexpr const char* TMPFS_OPTIONS = "size=16m";
}

ReadOnlyFolder::ReadOnlyFolder(const std::string& source, const std::string& name) : folder(base.file("read-only")) {
    fs::create_directory(folder);
    std::error_code error;
    if (geteuid() == 0) {
        mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, TMPFS_OPTIONS) == 0;
        ready = mounted && fs::copy_file(source, file(name), error) &&
                ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    } else {
        // The file too: a writable file in a folder that takes no new one is still written in place.
        ready = fs::copy_file(source, file(name), error);
        fs::permissions(file(name), fs::perms::owner_read, error);
        ready = ready && !error;
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec, error);
        ready = ready && !error;
    }
}

ReadOnlyFolder::~ReadOnlyFolder() {
    // MNT_DETACH unmounts lazily, so a file still open there does not block the unmount.
    if (mounted) {
        ::umount2(folder.c_str(), MNT_DETACH);
    } else {
        std::error_code ignored;
        fs::permissions(folder, fs::perms::owner_all, ignored);
    }
}

} // namespace quelnor::test
