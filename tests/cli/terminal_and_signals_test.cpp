// quenautopatch-cli under a pseudo-terminal (one progress line redrawn in
// place) and through pipes (plain lines), stopped by SIGTERM and SIGINT in
// the middle of a download, and with a reader of its output that went away.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "cli_process.h"
#include "ftp_server.h"
#include "temp_install_dir.h"
#include "zip_fixtures.h"

namespace quen {
namespace {

using testing::CliProcess;
using testing::FtpServer;
using testing::FtpServerKind;
using testing::TempInstallDir;

const char* const kUser = "quen1";
const char* const kPassword = "secret12";

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Local 1.0.2, the server offers 1.0.3 with a patch of `payloadBytes`.
class ConsoleRun : public ::testing::Test {
protected:
    void Serve(std::size_t payloadBytes, long bytesPerSecond = 0) {
        server_ = std::make_unique<FtpServer>(FtpServerKind::kPyftpdlib, kUser, kPassword,
                                              bytesPerSecond);
        std::string error;
        ASSERT_TRUE(server_->Start(error)) << error;
        server_->Put("QuenVerInfo.ver", "1.0.3\n");
        server_->Put("1.0.3.zip", testing::BuildRawZip({testing::RawEntry::Stored(
                                      "data/big.bin", testing::PatternBytes(payloadBytes))}));
        dir_.write("QuenVerInfo.ver", "1.0.2\n");
        dir_.write("start.bat", "echo started > started.txt\n");
        dir_.write("QuenAutoPatch.ini",
                   "[server]\naddress=127.0.0.1\nport=" + std::to_string(server_->port()) +
                       "\nuser=quen1\npassword=secret12\ntimeout=10\n");
    }

    TempInstallDir dir_;
    std::unique_ptr<FtpServer> server_;
};

TEST_F(ConsoleRun, TerminalRedrawsOneProgressLineInPlace) {
    Serve(300 * 1024);
    CliProcess cli({"--no-launch"}, dir_.path(), CliProcess::Output::kTerminal);
    ASSERT_TRUE(cli.started());
    EXPECT_EQ(cli.Finish(), 0) << cli.out << cli.err;
    // The terminal turns each line end into CR LF.
    const std::string& out = cli.out;
    const std::size_t download = out.find("下更1.0.3.zip 大小:");
    const std::size_t unpack = out.find("正在解壓中...");
    ASSERT_NE(download, std::string::npos) << out;
    ASSERT_NE(unpack, std::string::npos) << out;
    const std::string progress = out.substr(download, unpack - download);
    // Status line, then redraws of one line: carriage return, text, erase.
    EXPECT_GE(Count(progress, "\x1b[K"), 2u) << progress;
    EXPECT_EQ(Count(progress, "\n"), 2u) << "each redraw on a line of its own:\n" << progress;
    // The line is left as it last stood: the whole archive ("完成%100", or
    // "100%" where the engine reports bytes).
    const std::size_t lastErase = progress.rfind("\x1b[K\r\n");
    ASSERT_NE(lastErase, std::string::npos) << progress;
    const std::size_t lastRedraw = progress.rfind('\r', lastErase);
    EXPECT_NE(progress.substr(lastRedraw, lastErase - lastRedraw).find("100"), std::string::npos)
        << progress;
    EXPECT_NE(out.find("更新完成，未啟動遊戲。\r\n"), std::string::npos) << out;
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.3\n");
}

TEST_F(ConsoleRun, PipeGetsPlainLines) {
    Serve(300 * 1024);
    CliProcess cli({"--no-launch"}, dir_.path());
    EXPECT_EQ(cli.Finish(), 0) << cli.err;
    EXPECT_EQ(cli.out.find('\r'), std::string::npos);
    EXPECT_EQ(cli.out.find('\x1b'), std::string::npos);
    // One plain line per percentage the engine reports (how many depends on
    // the size of the pieces that arrive).
    EXPECT_NE(cli.out.find("大小:300KB\n完成%"), std::string::npos) << cli.out;
    EXPECT_NE(cli.out.find("\n完成%100\n正在解壓中...\n"), std::string::npos) << cli.out;
    EXPECT_EQ(cli.err, "");
}

struct SignalCase {
    int signalNumber;
    int exitCode;
    bool json;
    std::string lastLine;  // standard output ends with it; "" : not checked
};

class Interrupted : public ConsoleRun, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Interrupted, MidDownloadExitsCleanly) {
    const SignalCase& c = GetParam();
    // 2 MiB at 128 KiB/s: the download lasts far longer than the test waits.
    Serve(2 * 1024 * 1024, 128 * 1024);
    CliProcess cli(c.json ? std::vector<std::string>{"--json"} : std::vector<std::string>{},
                   dir_.path());
    ASSERT_TRUE(cli.ReadUntil([](const std::string& out) {
        return out.find("下更1.0.3.zip") != std::string::npos &&
               out.find("完成%1") != std::string::npos;
    })) << cli.out;
    ASSERT_TRUE(dir_.exists("QuenVerInfoServ.ver"));
    cli.Kill(c.signalNumber);
    EXPECT_EQ(cli.Finish(), c.exitCode) << "ended by signal " << cli.signal;
    EXPECT_FALSE(dir_.exists("QuenVerInfoServ.ver"));
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.2\n");
    EXPECT_FALSE(dir_.exists("started.txt"));
    EXPECT_NE(cli.err.find(c.signalNumber == SIGINT ? "SIGINT" : "SIGTERM"), std::string::npos)
        << cli.err;
    if (!c.lastLine.empty()) {
        ASSERT_GE(cli.out.size(), c.lastLine.size());
        EXPECT_EQ(cli.out.substr(cli.out.size() - c.lastLine.size()), c.lastLine) << cli.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    ::testing::Values(SignalCase{SIGTERM, 143, false, ""},
                      SignalCase{SIGINT, 130, true,
                                 "{\"event\":\"result\",\"result\":\"interrupted\","
                                 "\"signal\":\"SIGINT\",\"exitCode\":130}\n"}),
    [](const auto& info) { return info.param.signalNumber == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST_F(ConsoleRun, ReaderGoneDoesNotStopTheRunAndTheGameGetsDefaultSignals) {
    Serve(64 * 1024);
    server_->Put("QuenVerInfo.ver", "1.0.2\n");
    // What the game's script starts with: its blocked and ignored signals.
    // exec: the shell's own status would show it mid-fork, with every
    // signal blocked for a moment.
    dir_.write("start.bat", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > started.txt\n");
    CliProcess cli({}, dir_.path(), CliProcess::Output::kClosedPipe);
    EXPECT_EQ(cli.Finish(), 0) << "ended by signal " << cli.signal << "\n" << cli.err;
    ASSERT_TRUE(testing::WaitForFile(dir_, "started.txt"));
    const std::string status = dir_.read("started.txt");
    EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
    const std::size_t ignored = status.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << status;
    const unsigned long long mask = std::stoull(status.substr(ignored + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << status;
    EXPECT_EQ(mask & (1ull << (SIGTERM - 1)), 0u) << status;
}

}  // namespace
}  // namespace quen
