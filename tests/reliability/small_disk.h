#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace quen::testing {

// A tmpfs of a given size mounted on a fresh folder, which becomes the
// current directory (the installation folder) for the object's lifetime.
// Mounting needs root; when it fails, error() says why and nothing changed.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes) : previous_(std::filesystem::current_path()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quen-disk-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            error_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        path_ = pattern;
        if (::geteuid() != 0) {
            error_ = "mounting a tmpfs needs root";
            return;
        }
        if (::mount("quen-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    Options(bytes).c_str()) != 0) {
            error_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        std::filesystem::current_path(path_);
    }
    ~SmallDisk() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }

    // Gives the filesystem a new size, keeping what it holds.
    bool Resize(std::size_t bytes) {
        return ::mount("quen-test", path_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                       Options(bytes).c_str()) == 0;
    }
    std::size_t FreeBytes() const {
        struct statvfs info {};
        if (::statvfs(path_.c_str(), &info) != 0) return 0;
        return std::size_t(info.f_bavail) * info.f_frsize;
    }

private:
    static std::string Options(std::size_t bytes) {
        return "size=" + std::to_string(bytes) + ",mode=0755";
    }

    std::filesystem::path previous_;
    std::filesystem::path path_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace quen::testing
