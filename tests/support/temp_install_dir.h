#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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

}  // namespace quen::testing
