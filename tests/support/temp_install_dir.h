#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace quen::testing {

// A fresh installation folder that becomes the current directory for the
// lifetime of the object (the engine works in the current directory, as the
// launcher does), and is removed with everything in it afterwards.
class TempInstallDir {
public:
    TempInstallDir() : previous_(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quen-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
        std::filesystem::current_path(path_);
    }
    ~TempInstallDir() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        MakeWritable(path_);
        std::filesystem::remove_all(path_, ignored);
    }
    TempInstallDir(const TempInstallDir&) = delete;
    TempInstallDir& operator=(const TempInstallDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void write(const std::filesystem::path& relative, std::string_view bytes) const {
        const auto target = path_ / relative;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    std::string read(const std::filesystem::path& relative) const {
        std::ifstream in(path_ / relative, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool exists(const std::filesystem::path& relative) const {
        return std::filesystem::exists(std::filesystem::symlink_status(path_ / relative));
    }

private:
    static void MakeWritable(const std::filesystem::path& root) {
        std::error_code ignored;
        std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (!it->is_symlink())
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
        }
    }

    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// Polls until `name` exists in `dir` and is not empty (a file that a started
// process writes); false when it has not appeared within ten seconds.
inline bool WaitForFile(const TempInstallDir& dir, const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (dir.exists(name) && !dir.read(name).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace quen::testing
