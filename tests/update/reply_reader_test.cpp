// The framed reply reader over a real socket pair: what one ReadReply takes,
// what it leaves for the next, and how it ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ftp_control.h"

namespace quen {
namespace {

// One reply the test expects. The text is compared only when the status is kOk, so failure entries
// leave it empty.
struct Expected {
    ReplyStatus status;
    std::string text;
};

// The whole stream is written before any read, and the listed replies are then read in order from
// one connection. Bytes that one ReadReply leaves unread must therefore come back as the start of
// the next reply.
struct FramingCase {
    const char* name;
    std::string stream;  // everything the server sends
    bool closeAfter;     // the server closes after sending it
    std::vector<Expected> replies;
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

std::vector<FramingCase> FramingCases() {
    // "200 " plus 5000 'x' plus CRLF is 5006 bytes. The expected text is its first 4096 bytes
    // ("200 " and 4092 'x', with no line end). The next read must still yield "226 next\n", so the
    // rest of the long line has to be dropped rather than returned as a reply.
    const std::string longLine = "200 " + Repeat('x', 5000) + "\r\n";
    return {
        {"single line", "220 Welcome\r\n", false, {{ReplyStatus::kOk, "220 Welcome\n"}}},
        {"bare LF", "331 Password\n", false, {{ReplyStatus::kOk, "331 Password\n"}}},
        {"multi-line read to its last line",
         "230-Welcome\r\n230-second\r\n 230 indented is not the end\r\n230 Done\r\n",
         false,
         {{ReplyStatus::kOk, "230-Welcome\n230-second\n 230 indented is not the end\n230 Done\n"}}},
        {"multi-line ends only on its own code",
         "220-hello\r\n331 not ours\r\n220 end\r\n",
         false,
         {{ReplyStatus::kOk, "220-hello\n331 not ours\n220 end\n"}}},
        {"two replies in one segment are two replies",
         "150 Opening\r\n226 Done\r\n",
         false,
         {{ReplyStatus::kOk, "150 Opening\n"}, {ReplyStatus::kOk, "226 Done\n"}}},
        {"greeting and a multi-line reply back to back",
         "220 hi\r\n211-Features\r\n SIZE\r\n211 End\r\n200 ok\r\n",
         false,
         {{ReplyStatus::kOk, "220 hi\n"},
          {ReplyStatus::kOk, "211-Features\n SIZE\n211 End\n"},
          {ReplyStatus::kOk, "200 ok\n"}}},
        {"code alone without a line end, then close",
         "200",
         true,
         {{ReplyStatus::kOk, "200"}, {ReplyStatus::kClosed, ""}}},
        {"text cut at 4096 bytes, reply consumed whole",
         longLine + "226 next\r\n",
         false,
         {{ReplyStatus::kOk, longLine.substr(0, 4096)}, {ReplyStatus::kOk, "226 next\n"}}},
        {"embedded NUL is refused",
         std::string("200 a\0b\r\n", 9),
         false,
         {{ReplyStatus::kMalformed, ""}}},
        {"close in the middle of a multi-line reply",
         "230-one\r\n230-two\r\n",
         true,
         {{ReplyStatus::kClosed, ""}}},
        {"close before any reply", "", true, {{ReplyStatus::kClosed, ""}}},
        {"unfinished line times out", "220 no line end", false, {{ReplyStatus::kTimedOut, ""}}},
        {"garbage without a code is still one reply",
         "hello there\r\n",
         false,
         {{ReplyStatus::kOk, "hello there\n"}}},
    };
}

// Each case gets a fresh socket pair and a fresh ControlConnection, so bytes left over from one
// case cannot leak into the next.
TEST(ReplyReader, FramesRepliesAsTheServerSentThem) {
    for (const auto& c : FramingCases()) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Sending everything up front lets several replies arrive in one read, which is what the
        // back-to-back cases rely on.
        ASSERT_EQ(::send(fds[1], c.stream.data(), c.stream.size(), 0), ssize_t(c.stream.size()));
        // Closing the peer before reading makes end-of-stream follow the data. In the "200" case
        // the bare code comes back as kOk, and only the read after it reports kClosed.
        if (c.closeAfter) ::close(fds[1]);
        // The short 200 keeps the unfinished-line case, which must end in kTimedOut, from slowing
        // the loop.
        ControlConnection control(Socket{fds[0]}, 200);
        for (const auto& expected : c.replies) {
            std::string text;
            const ReplyStatus status = control.ReadReply(text);
            EXPECT_EQ(status, expected.status);
            // Text is only checked on kOk; after a failure its contents are not part of what is
            // tested.
            if (expected.status == ReplyStatus::kOk) {
                EXPECT_EQ(text, expected.text);
            }
        }
        // Cases that did not close early still need the peer end closed before the next case opens
        // a new pair.
        if (!c.closeAfter) ::close(fds[1]);
    }
}

TEST(ReplyReader, ReplyArrivingInPiecesIsReadWhole) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // 2000 is well above the writer's total of 14 bytes at 2 ms each (about 28 ms), so a timeout
    // here would mean the reader stopped waiting for the rest.
    ControlConnection control(Socket{fds[0]}, 2000);
    // Written one byte at a time, each a separate segment of the stream.
    const std::string reply = "230-a\r\n230 b\r\n";
    std::string text;
    // One byte per send with a pause splits both lines and the multi-line boundary across many
    // reads. ReadReply must keep reading until the final "230 " line.
    std::thread writer([&] {
        for (char c : reply) {
            ::send(fds[1], &c, 1, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_EQ(control.ReadReply(text), ReplyStatus::kOk);
    writer.join();
    EXPECT_EQ(text, "230-a\n230 b\n");
    ::close(fds[1]);
}

TEST(ReplyReader, CommandsReportFailuresAsTheirResults) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ControlConnection control(Socket{fds[0]}, 200);
    // Three replies, in order: a plain one, one with leading blanks before its code, and one with
    // no code at all. The fourth command gets nothing.
    const std::string replies = "331 Password required\r\n  200 ok\r\nno code\r\n";
    ::send(fds[1], replies.data(), replies.size(), 0);

    std::string text;
    std::size_t length = 0;
    // SendCommand returns 0 on success and fills both the text and its length, and the length must
    // match the text size.
    EXPECT_EQ(SendCommand(control, "USER u\r\n", &text, &length), 0);
    EXPECT_EQ(text, "331 Password required\n");
    EXPECT_EQ(length, text.size());
    // "  200 ok" still yields 200, so blanks before the code are skipped when reading the number.
    EXPECT_EQ(GetReplyCode(control, "TYPE I\r\n"), 200);
    // A line with no code still counts as a reply, and its code comes back as 0, not as a failure.
    EXPECT_EQ(GetReplyCode(control, "NOOP\r\n"), 0);
    EXPECT_EQ(GetReplyCode(control, "NOOP\r\n"), -1);  // no reply within the time-out

    char sent[256] = {};
    // All four commands must reach the peer in order, including the last NOOP whose reply timed
    // out. The buffer keeps one byte spare, and a negative recv result is clamped to 0 so the
    // string length cannot go negative.
    const ssize_t got = ::recv(fds[1], sent, sizeof sent - 1, 0);
    EXPECT_EQ(std::string(sent, std::size_t(std::max<ssize_t>(got, 0))),
              "USER u\r\nTYPE I\r\nNOOP\r\nNOOP\r\n");

    ::close(fds[1]);
    // After the peer closes, every later call returns -1 and does not block or recover.
    EXPECT_EQ(GetReplyCode(control, "NOOP\r\n"), -1);  // closed
    EXPECT_EQ(GetReplyCode(control, "NOOP\r\n"), -1);  // and stays so
}

}  // namespace
}  // namespace quen
