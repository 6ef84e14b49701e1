#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quen {

// Speed of a transfer averaged over the last few seconds, not per chunk, so a
// figure shown to people does not jump with every burst. The caller passes
// the time, which keeps the meter testable with a fake clock.
class TransferRate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kWindow{5000};

    // Starts over: `bytes` already done (a resumed transfer) count for nothing.
    void reset(Clock::time_point now, std::int64_t bytes) {
        count_ = 0;
        head_ = 0;
        add(now, bytes);
    }

    // Records the bytes done at `now` (cumulative, not a delta).
    void add(Clock::time_point now, std::int64_t bytes) {
        if (count_ > 0 && now - samples_[Index(count_ - 1)].time < kSpacing) {
            samples_[Index(count_ - 1)].bytes = bytes;  // too close: refresh the last one
            return;
        }
        if (count_ == samples_.size()) {
            head_ = (head_ + 1) % samples_.size();
            --count_;
        }
        samples_[Index(count_)] = {now, bytes};
        ++count_;
        // Keep one sample at or before the window's start as its anchor.
        while (count_ > 2 && now - samples_[Index(1)].time >= kWindow) {
            head_ = (head_ + 1) % samples_.size();
            --count_;
        }
    }

    // Bytes per second over the window; empty until half a second has passed.
    std::optional<double> bytesPerSecond() const {
        if (count_ < 2) return std::nullopt;
        const Sample& first = samples_[Index(0)];
        const Sample& last = samples_[Index(count_ - 1)];
        const std::chrono::duration<double> span = last.time - first.time;
        if (span < kMinimumSpan) return std::nullopt;
        return double(last.bytes - first.bytes) / span.count();
    }

    // Seconds left for `remaining` bytes at the current speed.
    std::optional<double> secondsLeft(std::int64_t remaining) const {
        const std::optional<double> speed = bytesPerSecond();
        if (!speed || *speed <= 0) return std::nullopt;
        return double(remaining) / *speed;
    }

private:
    static constexpr std::chrono::milliseconds kSpacing{100};
    static constexpr std::chrono::milliseconds kMinimumSpan{500};
    struct Sample {
        Clock::time_point time{};
        std::int64_t bytes = 0;
    };
    std::size_t Index(std::size_t i) const { return (head_ + i) % samples_.size(); }

    std::array<Sample, 64> samples_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace quen
