#include "ftp_control.h"

#include <cctype>
#include <chrono>
#include <climits>

namespace quen {
namespace {

using Clock = std::chrono::steady_clock;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Follows the lines of one reply as they arrive. Only the first four bytes of
// each line matter for the framing.
class ReplyFramer {
public:
    explicit ReplyFramer(std::string& text) : text_(text) { text_.clear(); }

    // Takes one byte; true when it ended the reply.
    bool Take(char c) {
        if (c == '\r') return false;
        if (text_.size() < kMaxReplyText) text_.push_back(c);
        if (c != '\n') {
            if (head_.size() < 4) head_.push_back(c);
            return false;
        }
        if (code_.empty() && StartsMultiLine()) {
            code_ = head_.substr(0, 3);
            head_.clear();
            return false;
        }
        const bool done = LineEndsReply();
        head_.clear();
        return done;
    }

    // At the end of the stream: true when what arrived is a whole reply whose
    // last line merely lacks its line end.
    bool EndsAtClose() const {
        return !head_.empty() && !(code_.empty() && StartsMultiLine()) && LineEndsReply();
    }

private:
    bool StartsMultiLine() const {
        return head_.size() == 4 && IsDigit(head_[0]) && IsDigit(head_[1]) && IsDigit(head_[2]) &&
               head_[3] == '-';
    }
    // A single-line reply ends with its first line, a multi-line one with the
    // line that starts with its code and a blank (or holds only the code).
    bool LineEndsReply() const {
        if (code_.empty()) return true;
        return head_.compare(0, 3, code_) == 0 && (head_.size() == 3 || head_[3] == ' ');
    }

    std::string& text_;
    std::string head_;
    std::string code_;  // set while inside a multi-line reply
};

}  // namespace

ReplyStatus ControlConnection::ReadReply(std::string& text) {
    ReplyFramer framer(text);
    const auto deadline = Clock::now() + std::chrono::milliseconds(replyTimeoutMs_);
    char chunk[4096];
    for (;;) {
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (pending_[i] == '\0') {
                pending_.clear();
                return ReplyStatus::kMalformed;
            }
            if (framer.Take(pending_[i])) {
                pending_.erase(0, i + 1);
                return ReplyStatus::kOk;
            }
        }
        pending_.clear();
        if (!socket().valid()) return ReplyStatus::kClosed;

        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ReplyStatus::kTimedOut;
        std::size_t received = 0;
        switch (stream_->Receive(chunk, sizeof chunk, static_cast<int>(left), received)) {
            case IoResult::kOk:
                pending_.assign(chunk, received);
                break;
            case IoResult::kClosed:
                stream_->Close();
                return framer.EndsAtClose() ? ReplyStatus::kOk : ReplyStatus::kClosed;
            case IoResult::kTimedOut:
                return ReplyStatus::kTimedOut;
            case IoResult::kError:
                return ReplyStatus::kError;
        }
    }
}

IoResult ControlConnection::Send(std::string_view command) {
    if (!socket().valid()) return IoResult::kClosed;
    return stream_->Send(command.data(), command.size(), replyTimeoutMs_);
}

TlsOutcome ControlConnection::StartTls(TlsClient& client, const std::string& serverName) {
    auto* plain = dynamic_cast<PlainStream*>(stream_.get());
    if (!plain || !pending_.empty()) {
        Close();
        return TlsOutcome::kFailed;
    }
    TlsStart start = quen::StartTls(client, plain->Release(), serverName, nullptr, replyTimeoutMs_);
    if (!start.stream) {
        stream_ = std::make_unique<PlainStream>(Socket());
        return start.outcome;
    }
    tls_ = start.stream.get();
    stream_ = std::move(start.stream);
    return TlsOutcome::kOk;
}

int ParseReplyCode(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !IsDigit(text[i])) return 0;
    long long value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) value = INT_MAX;  // a code this long is no code anyone accepts
    }
    return static_cast<int>(negative ? -value : value);
}

int SendCommand(ControlConnection& control, std::string_view command, std::string* replyText,
                std::size_t* replyLength) {
    if (control.Send(command) != IoResult::kOk) return -1;
    std::string text;
    if (control.ReadReply(text) != ReplyStatus::kOk) return -1;
    if (replyLength) *replyLength = text.size();
    if (replyText) *replyText = std::move(text);
    return 0;
}

int GetReplyCode(ControlConnection& control, std::string_view command) {
    std::string text;
    if (SendCommand(control, command, &text) != 0) return -1;
    return ParseReplyCode(text);
}

}  // namespace quen
