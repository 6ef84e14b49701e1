/*
 * A WindowOps that records each call the engine makes on the window as one line of text, so tests
 * can assert on the sequence afterwards. Every recorder formats its line first and then appends it
 * under the single mutex, which lets the engine's thread record while the test thread reads.
 * Readers get copies, not references. Progress details go to a separate list, so frequent progress
 * updates never shift the positions in calls(). messageBox also fires the optional onMessageBox
 * hook after recording.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "worker_context.h"

namespace quen::testing {

// One call the engine made on the window, as text the assertions can read:
//   "enable 1000 1", "text 1004 正在解壓中...", "range 1001 0 100",
//   "range32 1001 0 10", "pos 1001 3", "box 提示 | 用戶名錯誤!", "close 102".
class RecordingWindow : public WindowOps {
public:
    void enable(int id, bool on) override {
        add("enable " + std::to_string(id) + (on ? " 1" : " 0"));
    }
    void setText(int id, std::string_view text) override {
        add("text " + std::to_string(id) + " " + std::string(text));
    }
    void setRange(int id, std::uint16_t lo, std::uint16_t hi) override {
        add("range " + std::to_string(id) + " " + std::to_string(lo) + " " + std::to_string(hi));
    }
    void setRange32(int id, std::int32_t lo, std::int32_t hi) override {
        add("range32 " + std::to_string(id) + " " + std::to_string(lo) + " " + std::to_string(hi));
    }
    void setPos(int id, std::int32_t pos) override {
        add("pos " + std::to_string(id) + " " + std::to_string(pos));
    }
    void messageBox(int, std::string_view text, std::string_view title) override {
        add("box " + std::string(title) + " | " + std::string(text));
        // The hook runs after add() has released the lock, so it may call calls() or details()
        // without deadlocking. An empty hook is skipped.
        if (onMessageBox) onMessageBox();
    }
    void requestClose(int id) override { add("close " + std::to_string(id)); }
    // Kept apart from calls(): "download <name> <done>/<total> from <resumedFrom>",
    // "extract <name> <done>/<total>", "idle".
    void progressDetail(const ProgressDetail& detail) override {
        std::string line;
        switch (detail.phase) {
            case ProgressDetail::Phase::kIdle:
                line = "idle";
                break;
            case ProgressDetail::Phase::kDownload:
                line = "download " + std::string(detail.name) + " " + std::to_string(detail.done) +
                       "/" + std::to_string(detail.total) + " from " +
                       std::to_string(detail.resumedFrom);
                break;
            case ProgressDetail::Phase::kExtract:
                line = "extract " + std::string(detail.name) + " " + std::to_string(detail.done) +
                       "/" + std::to_string(detail.total);
                break;
        }
        // The lock is taken only after the line is built, so string formatting stays outside the
        // critical section.
        std::lock_guard lock(mutex_);
        details_.push_back(std::move(line));
    }
    std::vector<std::string> details() const {
        std::lock_guard lock(mutex_);
        return details_;
    }

    // Returns a copy so the caller can iterate while the engine keeps appending.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Calls whose text starts with `prefix`, e.g. "text 1004" or "box".
    std::vector<std::string> callsStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        // rfind at position 0 is a plain prefix test: "text 1004" matches "text 1004 正在解壓中..." but
        // also "text 10040 ...".
        for (const auto& call : calls())
            if (call.rfind(prefix, 0) == 0) out.push_back(call);
        return out;
    }
    WorkerContext context() { return MakeWorkerContext(*this); }

    // The hook runs on whichever thread called messageBox, not on the test thread.
    std::function<void()> onMessageBox;

private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> details_;
};

}  // namespace quen::testing
