#include "settings.h"

#include <gtest/gtest.h>

#include "temp_install_dir.h"

namespace quen {
namespace {

TEST(Settings, AbsentFileGivesDefaults) {
    testing::TempInstallDir dir;
    const Settings settings = LoadSettings();
    EXPECT_EQ(settings.serverAddress, "127.0.0.1");
    EXPECT_EQ(settings.serverPort, 88);
    EXPECT_EQ(settings.replyTimeoutMs, 30000);
    EXPECT_TRUE(settings.startPage.empty());
}

TEST(Settings, ReadsEverySectionAndKeepsDefaultsForBadValues) {
    testing::TempInstallDir dir;
    dir.write("QuenAutoPatch.ini",
              "; comment\r\n[server]\r\naddress = update.example.net\r\nport=2121\r\n"
              "user=quen1\r\npassword = s3cret=x \r\ntimeout=5\r\n"
              "[web]\nstart_page=http://game.example.net\n[other]\nport=1\n");
    Settings settings = LoadSettings();
    EXPECT_EQ(settings.serverAddress, "update.example.net");
    EXPECT_EQ(settings.serverPort, 2121);
    EXPECT_EQ(settings.user, "quen1");
    EXPECT_EQ(settings.password, "s3cret=x");
    EXPECT_EQ(settings.replyTimeoutMs, 5000);
    EXPECT_EQ(settings.startPage, "http://game.example.net");

    dir.write("QuenAutoPatch.ini", "[server]\nport=70000\ntimeout=-3\n");
    settings = LoadSettings();
    EXPECT_EQ(settings.serverPort, 88);
    EXPECT_EQ(settings.replyTimeoutMs, 30000);
}

}  // namespace
}  // namespace quen
