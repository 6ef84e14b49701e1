// The console's outputs fed by a scripted window, as the engine drives it:
// the terminal's progress line (bytes, speed, time left, entries, pacing),
// the plain lines, the JSON events, and the escaping that keeps each JSON
// line valid.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "console_window.h"
#include "json_events.h"
#include "memory_stream.h"
#include "progress_line.h"

namespace quen::cli {
namespace {

using namespace std::chrono_literals;
using testing::MemoryStream;
using Phase = ProgressDetail::Phase;

// The sizes in these tests are whole multiples of this, so expected texts such as "4.0 MiB" come
// out exact.
constexpr std::int64_t kMiB = 1024 * 1024;

// Two streams, a hand-turned clock and a window over the output under test.
class Console {
public:
    enum class Kind { kPlain, kTerminal, kJson };
    // The output reads time only from now_, which moves only through advance(), so pacing, speed
    // and time left are deterministic. The default width of 200 columns keeps lines uncut except
    // where a test passes a narrower one.
    explicit Console(Kind kind, bool quiet = false, int columns = 200) {
        OutputSettings settings;
        settings.out = out_.file();
        settings.err = err_.file();
        settings.quiet = quiet;
        settings.now = [this] { return now_; };
        settings.columns = [columns] { return columns; };
        // window_ refers to *output_, and context_ is made from *window_, so they must be built in
        // this order. Members are destroyed in reverse declaration order, so the streams outlive
        // the output that writes to them.
        output_ = kind == Kind::kPlain      ? MakePlainOutput(std::move(settings))
                  : kind == Kind::kTerminal ? MakeTerminalOutput(std::move(settings))
                                            : MakeJsonOutput(std::move(settings));
        window_ = std::make_unique<ConsoleWindow>(*output_);
        context_ = MakeWorkerContext(*window_);
    }

    const WorkerContext& context() const { return context_; }
    ConsoleWindow& window() { return *window_; }
    void advance(std::chrono::milliseconds step) { now_ += step; }
    // Feeds a download detail through the progress bar, as the engine does. resumedFrom is the
    // count of bytes already on disk when the transfer began; it is 0 for a fresh download.
    void download(std::string_view name, std::int64_t done, std::int64_t total,
                  std::int64_t resumedFrom = 0) {
        context_.progressBar.progressDetail({Phase::kDownload, name, done, total, resumedFrom});
    }
    void extract(std::string_view name, std::int64_t done, std::int64_t total) {
        context_.progressBar.progressDetail({Phase::kExtract, name, done, total, 0});
    }
    // The result is written inside Close; after Close, later labels and messages print nothing
    // (see NothingIsPrintedAfterTheLastLine).
    void end(RunResult result, int exitCode) {
        window_->Close([&](ConsoleOutput& out) { out.result(result, exitCode); });
    }
    std::string out() { return out_.str(); }
    std::string err() { return err_.str(); }

private:
    MemoryStream out_;
    MemoryStream err_;
    TransferRate::Clock::time_point now_{std::chrono::hours(1)};
    std::unique_ptr<ConsoleOutput> output_;
    std::unique_ptr<ConsoleWindow> window_;
    WorkerContext context_;
};

// Every redraw of the progress line, in order: what follows each "\r" up to
// the erase sequence.
std::vector<std::string> Redraws(const std::string& out) {
    // Each "\r" opens a redraw, and its text runs to the next "\x1b[K". For example "\rabc\x1b[K"
    // yields "abc". If no erase follows, erase is npos and substr takes the rest of the output.
    std::vector<std::string> lines;
    for (std::size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
        const std::size_t erase = out.find("\x1b[K", at);
        lines.push_back(out.substr(at + 1, erase - at - 1));
    }
    return lines;
}

// The percent text and five details one second apart give six redraws. At 0 bytes there is no
// speed yet, so speed and time left show dashes. After one second 1 MiB has arrived: 1.0 MiB/s,
// and 3 MiB left at that rate gives 0:03. The status line is printed whole, as its own line,
// before the first redraw.
TEST(TerminalProgress, DownloadLineShowsBytesSpeedAndTimeLeftRedrawnInPlace) {
    Console console(Console::Kind::kTerminal);
    console.context().statusLabel.setText("下更1.0.3.zip 大小:4096KB");
    console.context().percentLabel.setText("完成%0");
    for (int second = 0; second <= 4; ++second) {
        console.download("1.0.3.zip", second * kMiB, 4 * kMiB);
        console.advance(1000ms);
    }
    console.context().statusLabel.setText("正在解壓中...");

    const std::string out = console.out();
    EXPECT_EQ(out.rfind("下更1.0.3.zip 大小:4096KB\n", 0), 0u) << out;
    const std::vector<std::string> redraws = Redraws(out);
    ASSERT_EQ(redraws.size(), 6u) << out;
    // The percentage text stands in until the first bytes arrive.
    EXPECT_EQ(redraws[0], "完成%0");
    EXPECT_EQ(redraws[1], "1.0.3.zip  0 B / 4.0 MiB  0%  --  剩餘 --:--");
    EXPECT_EQ(redraws[2], "1.0.3.zip  1.0 MiB / 4.0 MiB  25%  1.0 MiB/s  剩餘 0:03");
    EXPECT_EQ(redraws[5], "1.0.3.zip  4.0 MiB / 4.0 MiB  100%  1.0 MiB/s  剩餘 0:00");
    // No line end between redraws; the next status starts below the last one.
    EXPECT_EQ(out.find('\n', out.find('\r')), out.find("\n正在解壓中...\n")) << out;
}

// 1025 details arrive 1 ms apart, about one second in all, and no more than 13 redraws may result.
// Pacing must therefore drop most of them, yet the detail with done equal to total must still be
// drawn.
TEST(TerminalProgress, RedrawsAreThrottledButTheLastByteIsAlwaysShown) {
    Console console(Console::Kind::kTerminal);
    for (int kib = 0; kib <= 1024; ++kib) {  // a detail every 64 KiB-chunk would be far more
        console.download("big.zip", kib * 1024, kMiB);
        console.advance(1ms);
    }
    const std::vector<std::string> redraws = Redraws(console.out());
    EXPECT_LE(redraws.size(), 13u);
    ASSERT_FALSE(redraws.empty());
    EXPECT_NE(redraws.back().find("1.0 MiB / 1.0 MiB  100%"), std::string::npos) << redraws.back();
}

// The first detail has all 3 MiB resumed. One second later 3.5 MiB are done, and only the 0.5 MiB
// fetched since then counts: 512.0 KiB/s. The remaining 0.5 MiB at that rate takes 0:01. 3.5 of 4
// is 87.5%, shown as 87%.
TEST(TerminalProgress, ResumedBytesDoNotCountAsSpeed) {
    Console console(Console::Kind::kTerminal);
    console.download("1.0.3.zip", 3 * kMiB, 4 * kMiB, 3 * kMiB);
    console.advance(1000ms);
    console.download("1.0.3.zip", 3 * kMiB + 512 * 1024, 4 * kMiB, 3 * kMiB);
    const std::vector<std::string> redraws = Redraws(console.out());
    ASSERT_EQ(redraws.size(), 2u);
    EXPECT_EQ(redraws[1], "1.0.3.zip  3.5 MiB / 4.0 MiB  87%  512.0 KiB/s  剩餘 0:01");
}

// 120 of 2007 entries is 5.98%, shown as 5%, so the percentage is truncated, not rounded. Before
// the message goes to standard error as "title: text", the open progress line is ended with a line
// end.
TEST(TerminalProgress, ExtractionShowsEntriesAndAMessageStartsOnItsOwnLine) {
    Console console(Console::Kind::kTerminal);
    console.context().statusLabel.setText("正在解壓中...");
    console.extract("1.0.3.zip", 0, 2007);
    console.advance(200ms);
    console.extract("1.0.3.zip", 120, 2007);
    console.context().windowHandle.messageBox("解壓縮更新文件發生異常", "提示！");
    const std::string out = console.out();
    const std::vector<std::string> redraws = Redraws(out);
    ASSERT_EQ(redraws.size(), 2u);
    EXPECT_EQ(redraws[1], "1.0.3.zip  解壓 120 / 2007 個檔案  5%");
    EXPECT_EQ(out.back(), '\n') << "the message would be printed behind the progress line";
    EXPECT_EQ(console.err(), "提示！: 解壓縮更新文件發生異常\n");
}

// With 20 columns the line may use 19. Nine two-column characters fill 18, and a tenth would need
// 20, so the cut falls before it.
TEST(TerminalProgress, LineIsCutToTheTerminalWidth) {
    Console console(Console::Kind::kTerminal, false, 20);
    console.download("一個很長很長的檔案名稱.zip", kMiB, 4 * kMiB);
    const std::vector<std::string> redraws = Redraws(console.out());
    ASSERT_EQ(redraws.size(), 1u);
    // 18 of the 19 columns: the next character is two wide.
    EXPECT_EQ(redraws[0], "一個很長很長的檔案");
    EXPECT_EQ(DisplayWidth(redraws[0]), 18);
}

// A default-constructed detail is the idle phase: it ends the progress line with "\n" before the
// result text. Quiet terminal output prints nothing on standard output, not even status or
// progress, but message boxes still reach standard error.
TEST(TerminalProgress, IdleEndsTheLineAndQuietShowsOnlyMessages) {
    Console console(Console::Kind::kTerminal);
    console.download("QuenVerInfo.ver", 6, 6);
    console.context().progressBar.progressDetail({});
    console.end(RunResult::kUpToDate, 0);
    EXPECT_EQ(console.out(),
              "\rQuenVerInfo.ver  6 B / 6 B  100%  --  剩餘 --:--\x1b[K\n已是最新版本。\n");

    Console quiet(Console::Kind::kTerminal, true);
    quiet.context().statusLabel.setText("正在連接服務器...");
    quiet.download("1.0.3.zip", kMiB, 4 * kMiB);
    quiet.context().windowHandle.messageBox("連接服務器失敗!", "提示");
    quiet.end(RunResult::kFailed, 1);
    EXPECT_EQ(quiet.out(), "");
    EXPECT_EQ(quiet.err(), "提示: 連接服務器失敗!\n");
}

// Even after an interruption, the open progress line is erased and ended before the note naming
// the signal goes to standard error.
TEST(TerminalProgress, InterruptionLeavesTheProgressLineFirst) {
    Console console(Console::Kind::kTerminal);
    console.download("1.0.3.zip", kMiB, 4 * kMiB);
    console.window().Close([](ConsoleOutput& out) { out.interrupted(2, 130); });
    const std::string out = console.out();
    EXPECT_EQ(out.substr(out.size() - 4), "\x1b[K\n") << out;
    EXPECT_EQ(console.err(), "更新已中斷（SIGINT）。\n");
}

// After Close, later status and message calls print nothing on either stream. Only the line
// written before Close and the SIGTERM note remain.
TEST(ConsoleWindow, NothingIsPrintedAfterTheLastLine) {
    Console console(Console::Kind::kPlain);
    console.context().statusLabel.setText("正在連接服務器...");
    console.window().Close([](ConsoleOutput& out) { out.interrupted(15, 143); });
    console.context().statusLabel.setText("下更1.0.3.zip 大小:10KB");
    console.context().windowHandle.messageBox("下載文件發生異常!", "提示");
    EXPECT_EQ(console.out(), "正在連接服務器...\n");
    EXPECT_EQ(console.err(), "更新已中斷（SIGTERM）。\n");
}

// In plain output each label text becomes a line of its own, while download details and the failed
// result add nothing to standard output. Message boxes go to standard error as "title: text".
TEST(PlainOutput, TodaysLinesAndBoxesOnStandardError) {
    Console console(Console::Kind::kPlain);
    console.context().statusLabel.setText("正在連接服務器...");
    console.context().statusLabel.setText("下更QuenVerInfo.ver 大小:0KB");
    console.context().percentLabel.setText("完成%0");
    console.download("QuenVerInfo.ver", 6, 6);
    console.context().windowHandle.messageBox("版本文件不存在，請重新啟動登入器", "提示");
    console.end(RunResult::kFailed, 1);
    EXPECT_EQ(console.out(), "正在連接服務器...\n下更QuenVerInfo.ver 大小:0KB\n完成%0\n");
    EXPECT_EQ(console.err(), "提示: 版本文件不存在，請重新啟動登入器\n");
}

// The detail 10 ms after the first is dropped by pacing; the one that reaches total is sent
// anyway. Extract events carry no resumedFrom field, and the message appears both as a JSON event
// and on standard error.
TEST(JsonOutput, OneObjectPerLineAndEvent) {
    Console console(Console::Kind::kJson);
    console.context().statusLabel.setText("正在連接服務器...");
    console.context().percentLabel.setText("完成%0");
    console.download("1.0.3.zip", 1024, 4096, 512);
    console.advance(10ms);
    console.download("1.0.3.zip", 2048, 4096, 512);  // paced away
    console.download("1.0.3.zip", 4096, 4096, 512);  // the last byte is always sent
    console.extract("1.0.3.zip", 3, 7);
    console.context().progressBar.progressDetail({});
    console.context().windowHandle.messageBox("解壓縮更新文件發生異常", "提示！");
    console.end(RunResult::kFailed, 1);
    EXPECT_EQ(console.out(),
              "{\"event\":\"status\",\"text\":\"正在連接服務器...\"}\n"
              "{\"event\":\"progress\",\"text\":\"完成%0\"}\n"
              "{\"event\":\"progress\",\"phase\":\"download\",\"name\":\"1.0.3.zip\",\"done\":1024,"
              "\"total\":4096,\"resumedFrom\":512}\n"
              "{\"event\":\"progress\",\"phase\":\"download\",\"name\":\"1.0.3.zip\",\"done\":4096,"
              "\"total\":4096,\"resumedFrom\":512}\n"
              "{\"event\":\"progress\",\"phase\":\"extract\",\"name\":\"1.0.3.zip\",\"done\":3,"
              "\"total\":7}\n"
              "{\"event\":\"progress\",\"phase\":\"idle\"}\n"
              "{\"event\":\"message\",\"title\":\"提示！\",\"text\":\"解壓縮更新文件發生異常\"}\n"
              "{\"event\":\"result\",\"result\":\"failed\",\"exitCode\":1}\n");
    EXPECT_EQ(console.err(), "提示！: 解壓縮更新文件發生異常\n");
}

// Quiet JSON drops status and progress events; the interrupted result still comes, with its signal
// name and exit code.
TEST(JsonOutput, QuietKeepsMessagesAndTheResult) {
    Console console(Console::Kind::kJson, true);
    console.context().statusLabel.setText("正在連接服務器...");
    console.download("1.0.3.zip", 1024, 4096);
    console.window().Close([](ConsoleOutput& out) { out.interrupted(2, 130); });
    EXPECT_EQ(console.out(),
              "{\"event\":\"result\",\"result\":\"interrupted\",\"signal\":\"SIGINT\","
              "\"exitCode\":130}\n");
}

struct EscapeCase {
    std::string in;
    std::string json;
};

class JsonEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscaping, StaysValidJson) { EXPECT_EQ(JsonString(GetParam().in), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonEscaping,
    ::testing::Values(EscapeCase{"plain 1.0.3.zip", "\"plain 1.0.3.zip\""},
                      EscapeCase{"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
                      EscapeCase{"a\nb\r\tc", R"("a\nb\r\tc")"},
                      EscapeCase{std::string("nul\0bell\a del\x7f", 14),
                                 R"("nul\u0000bell\u0007 del\u007f")"},
                      EscapeCase{"完成%100 ＼", "\"完成%100 ＼\""},
                      // Big5 bytes of a name that was not decoded: not UTF-8.
                      EscapeCase{"\xa4\xa4\xa4\xe5.txt", R"("\ufffd\ufffd\ufffd\ufffd.txt")"},
                      EscapeCase{"\xc0\x80 overlong", R"("\ufffd\ufffd overlong")"},
                      EscapeCase{"\xed\xa0\x80 surrogate", R"("\ufffd\ufffd\ufffd surrogate")"},
                      EscapeCase{"cut \xe5\xae", R"("cut \ufffd\ufffd")"},
                      EscapeCase{"\xf0\x9f\x98\x80 emoji", "\"\xf0\x9f\x98\x80 emoji\""}));

struct FormatCase {
    std::int64_t bytes;
    std::string text;
};

class ByteFormatting : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ByteFormatting, ReadableUnits) { EXPECT_EQ(FormatBytes(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Sizes, ByteFormatting,
                         ::testing::Values(FormatCase{0, "0 B"}, FormatCase{1023, "1023 B"},
                                           FormatCase{1536, "1.5 KiB"},
                                           FormatCase{12 * kMiB, "12.0 MiB"},
                                           FormatCase{10 * 1024 * kMiB, "10.00 GiB"}));

// A fraction of a second shows as 0:01, not 0:00. 754 s is 12 min 34 s. An hours field appears
// from 3600 s up, so 3723 gives 1:02:03. An unknown value or an absurdly large one shows dashes.
TEST(DurationFormatting, MinutesHoursAndUnknown) {
    EXPECT_EQ(FormatDuration(0.2), "0:01");
    EXPECT_EQ(FormatDuration(754), "12:34");
    EXPECT_EQ(FormatDuration(3723), "1:02:03");
    EXPECT_EQ(FormatDuration(std::nullopt), "--:--");
    EXPECT_EQ(FormatDuration(1e12), "--:--");
}

}  // namespace
}  // namespace quen::cli
