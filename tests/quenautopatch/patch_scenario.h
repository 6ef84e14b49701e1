#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "ftp_server.h"
#include "temp_install_dir.h"
#include "zip_writer.h"

namespace quen::testing {

// An installation at version 1.0.2 and the server side of version 1.0.3: the
// version file and a patch archive that replaces one game file, adds a map of
// `mapBytes` random bytes (stored, so that it costs its size on the wire) and
// a sound file of `soundBytes` zero bytes (deflated: small to fetch, but it
// takes the extraction a while to write out).
struct PatchScenario {
    static constexpr const char* kUser = "quen1";
    static constexpr const char* kPassword = "secret12";
    static constexpr const char* kOldVersion = "1.0.2\n";
    static constexpr const char* kNewVersion = "1.0.3\n";
    static constexpr const char* kArchiveName = "1.0.3.zip";
    static constexpr const char* kMarker = "started.txt";

    std::size_t mapBytes = 64 * 1024;
    std::size_t soundBytes = 1024 * 1024;

    std::string map() const {
        std::mt19937 generator(1003);
        std::string bytes(mapBytes, '\0');
        for (auto& b : bytes) b = static_cast<char>(generator());
        return bytes;
    }

    // Writes the patch archive to `path`.
    void WriteArchive(const std::filesystem::path& path) const {
        ZipWriter writer;
        ASSERT_EQ(writer.create(path.c_str()), ZipWriteError::kOk);
        ZipEntrySpec config;
        config.name = "game/client.cfg";
        ASSERT_EQ(writer.add(config, "version=1.0.3\nregion=1\n"), ZipWriteError::kOk);
        ZipEntrySpec mapEntry;
        mapEntry.name = "game/maps/valley.map";
        mapEntry.method = 0;
        ASSERT_EQ(writer.add(mapEntry, map()), ZipWriteError::kOk);
        std::size_t left = soundBytes;
        ZipEntrySpec sound;
        sound.name = "game/sound/theme.raw";
        sound.level = 1;
        ASSERT_EQ(writer.add(sound,
                             [&](unsigned char* buffer, std::size_t capacity) -> long {
                                 const std::size_t n = std::min(left, capacity);
                                 std::fill_n(buffer, n, 0);
                                 left -= n;
                                 return static_cast<long>(n);
                             }),
                  ZipWriteError::kOk);
        ASSERT_EQ(writer.finish(), ZipWriteError::kOk);
    }

    // The server side of the new version: the version file and the patch
    // archive in the folder `server` serves.
    void Serve(const FtpServer& server) const {
        server.Put("QuenVerInfo.ver", kNewVersion);
        WriteArchive(server.root() / kArchiveName);
    }

    // The archive's size on disk: what a download of it announces.
    static std::int32_t SizeKb(const std::filesystem::path& path) {
        return static_cast<std::int32_t>(std::filesystem::file_size(path) / 1024);
    }

    static void WriteSettings(const TempInstallDir& dir, std::uint16_t port,
                              const std::string& password = kPassword) {
        dir.write("QuenAutoPatch.ini", "[server]\naddress=127.0.0.1\nport=" + std::to_string(port) +
                                           "\nuser=" + kUser + "\npassword=" + password +
                                           "\ntimeout=20\n");
    }

    // The installation before the patch; start.bat leaves a marker when the
    // game is started.
    static void WriteOldInstallation(const TempInstallDir& dir, std::uint16_t port,
                                     const std::string& password = kPassword) {
        dir.write("QuenVerInfo.ver", kOldVersion);
        dir.write("start.bat", std::string("echo started > ") + kMarker + "\n");
        dir.write("game/client.cfg", "version=1.0.2\n");
        dir.write("game/keep.dat", "not in the patch");
        WriteSettings(dir, port, password);
    }

    void ExpectPatched(const TempInstallDir& dir) const {
        EXPECT_EQ(dir.read("QuenVerInfo.ver"), kNewVersion);
        EXPECT_EQ(dir.read("game/client.cfg"), "version=1.0.3\nregion=1\n");
        EXPECT_TRUE(dir.read("game/maps/valley.map") == map()) << "the map differs";
        EXPECT_EQ(std::filesystem::file_size(dir.path() / "game/sound/theme.raw"), soundBytes);
        EXPECT_EQ(dir.read("game/keep.dat"), "not in the patch");
        EXPECT_FALSE(dir.exists("QuenVerInfoServ.ver"));
        EXPECT_FALSE(dir.exists(kArchiveName));
    }

    static void ExpectUnpatched(const TempInstallDir& dir) {
        EXPECT_EQ(dir.read("QuenVerInfo.ver"), kOldVersion);
        EXPECT_EQ(dir.read("game/client.cfg"), "version=1.0.2\n");
        EXPECT_FALSE(dir.exists("game/maps/valley.map"));
        EXPECT_FALSE(dir.exists(kMarker));
    }

    // Waits for the marker that start.bat writes; the game runs apart from
    // the launcher, so only a deadline bounds the wait.
    static bool GameStarted(const TempInstallDir& dir,
                            std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (dir.read(kMarker) == "started\n") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

}  // namespace quen::testing
