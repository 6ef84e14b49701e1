#pragma once

#include <QElapsedTimer>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "progress_detail_feed.h"
#include "worker_context.h"

class QObject;
class QThread;
class QTimer;

namespace quen {

// What the window does for each operation; called on the GUI thread only.
class WindowTarget {
public:
    virtual ~WindowTarget() = default;
    virtual void applyEnable(int controlId, bool enabled) = 0;
    virtual void applyText(int controlId, const QString& text) = 0;
    virtual void applyRange(int controlId, int lower, int upper) = 0;
    virtual void applyPos(int controlId, int position) = 0;
    virtual void applyMessageBox(const QString& text, const QString& title) = 0;
    virtual void applyClose() = 0;
    // The progress detail feed has news after a quiet time.
    virtual void applyDetailWake() {}
};

// The window's side of the WorkerContext: the worker's calls carried out on the
// GUI thread. Enabling, message boxes and the close request wait until the GUI
// thread has done them. Texts, ranges and positions are queued and applied at
// most once per frame, the latest value per control winning, so that a
// download that reports every few KiB is not held up by repaints; a
// synchronous call first applies what is queued, so the order is kept.
//
// Lives in a shared block that the dialog and each running worker co-own, so a
// worker that outlives the window still calls a live object. Once the window
// has gone (detach()), every call does nothing and waiting callers return.
class WindowSystem final : public WindowOps, public std::enable_shared_from_this<WindowSystem> {
public:
    // `gui` is the window object the calls are run on (its thread is the GUI
    // thread); `target` carries them out. Both must live until detach().
    static std::shared_ptr<WindowSystem> Create(QObject* gui, WindowTarget* target);
    ~WindowSystem() override;

    const WorkerContext& context() const { return context_; }

    void enable(int controlId, bool enabled) override;
    void setText(int controlId, std::string_view text) override;
    void setRange(int controlId, std::uint16_t lower, std::uint16_t upper) override;
    void setRange32(int controlId, std::int32_t lower, std::int32_t upper) override;
    void setPos(int controlId, std::int32_t position) override;
    void messageBox(int ownerId, std::string_view text, std::string_view title) override;
    void requestClose(int windowId) override;
    // Only stores the figures (it comes with every move of the bar); the
    // window reads them from detailFeed() at its own pace.
    void progressDetail(const ProgressDetail& detail) override;

    ProgressDetailFeed& detailFeed() { return detailFeed_; }

    // GUI thread: applies the queued updates now.
    void flush();
    // GUI thread: the window is going; later calls do nothing, waiting
    // callers are released.
    void detach();
    bool detached() const;

    // Minimum time between two applications of queued updates.
    static constexpr int kFrameMs = 16;

private:
    WindowSystem(QObject* gui, WindowTarget* target);

    struct Update {
        enum class Kind { Text, Range, Pos };
        int controlId;
        Kind kind;
        QString text;
        int first = 0;
        int second = 0;
    };

    void queue(Update update);
    void scheduleFlush();  // GUI thread
    template <typename Op>
    void runSynchronously(Op op);

    WorkerContext context_;
    ProgressDetailFeed detailFeed_;
    QThread* guiThread_;
    QTimer* frameTimer_;  // child of gui_, GUI thread only
    QElapsedTimer sinceFlush_;

    mutable std::mutex mutex_;
    std::condition_variable done_;
    bool detached_ = false;
    QObject* gui_;
    WindowTarget* target_;
    std::vector<Update> pending_;
    bool flushPosted_ = false;
};

}  // namespace quen
