#pragma once

#include <cstdint>
#include <string_view>

#include "progress_detail.h"

namespace quen {

// Control ids of the launcher window. The engine only ever names the five
// that a WorkerContext carries; the others are here so that every front-end
// speaks of the same controls.
enum ControlId : int {
    kStartButtonId = 1000,
    kProgressBarId = 1001,
    kStatusLabelId = 1004,
    kPercentLabelId = 1005,
    kCloseButtonId = 1006,
    kModeCheckBoxId = 1007,
    kResolutionListId = 1008,
    kTitleLabelId = 1009,
    kWebViewId = 1010,
    kDialogId = 102,
};

// The operations the engine may perform on the window. The Qt window carries
// them out on its GUI thread, the console front-end prints them, the tests
// record them. Texts are UTF-8. Every call returns only once it has taken
// effect (or been queued in order, for the cheap label and progress updates).
class WindowOps {
public:
    virtual ~WindowOps() = default;
    virtual void enable(int controlId, bool enabled) = 0;
    virtual void setText(int controlId, std::string_view text) = 0;
    virtual void setRange(int controlId, std::uint16_t lower, std::uint16_t upper) = 0;
    virtual void setRange32(int controlId, std::int32_t lower, std::int32_t upper) = 0;
    virtual void setPos(int controlId, std::int32_t position) = 0;
    // OK-only box owned by the window; returns when the player dismissed it.
    virtual void messageBox(int ownerId, std::string_view text, std::string_view title) = 0;
    virtual void requestClose(int windowId) = 0;
    // Bytes or entries behind the bar, for front-ends that show more than it
    // (sizes, speed, time left). Sent when the bar's position changes, so it
    // must stay cheap; front-ends that show nothing more ignore it.
    virtual void progressDetail(const ProgressDetail&) {}
};

// A handle to one control (or the window itself). A default-constructed
// handle refers to nothing and ignores every call.
class WindowRef {
public:
    WindowRef() = default;
    WindowRef(WindowOps* ops, int controlId) : ops_(ops), id_(controlId) {}

    void enable(bool enabled) const {
        if (ops_) ops_->enable(id_, enabled);
    }
    void setText(std::string_view text) const {
        if (ops_) ops_->setText(id_, text);
    }
    void setRange(std::uint16_t lower, std::uint16_t upper) const {
        if (ops_) ops_->setRange(id_, lower, upper);
    }
    void setRange32(std::int32_t lower, std::int32_t upper) const {
        if (ops_) ops_->setRange32(id_, lower, upper);
    }
    void setPos(std::int32_t position) const {
        if (ops_) ops_->setPos(id_, position);
    }
    void messageBox(std::string_view text, std::string_view title) const {
        if (ops_) ops_->messageBox(id_, text, title);
    }
    void requestClose() const {
        if (ops_) ops_->requestClose(id_);
    }
    void progressDetail(const ProgressDetail& detail) const {
        if (ops_) ops_->progressDetail(detail);
    }

    int id() const { return id_; }
    explicit operator bool() const { return ops_ != nullptr; }

private:
    WindowOps* ops_ = nullptr;
    int id_ = 0;
};

// What the update worker, the downloads and the extraction may reach of the
// window. Filled once by the front-end and only read afterwards.
struct WorkerContext {
    WindowRef startButton;
    WindowRef statusLabel;
    WindowRef percentLabel;
    WindowRef progressBar;
    WindowRef windowHandle;
};

inline WorkerContext MakeWorkerContext(WindowOps& ops) {
    return WorkerContext{
        WindowRef(&ops, kStartButtonId),  WindowRef(&ops, kStatusLabelId),
        WindowRef(&ops, kPercentLabelId), WindowRef(&ops, kProgressBarId),
        WindowRef(&ops, kDialogId),
    };
}

}  // namespace quen
