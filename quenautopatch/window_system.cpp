/*
 * Lets worker threads drive the window's controls without touching widgets themselves. Text, range
 * and position changes are merged into a pending list and applied on the GUI thread in one batch,
 * at most once per kFrameMs. Enabling, message boxes and closing run on the GUI thread while the
 * calling worker waits. Each of these first applies any pending updates, so the window sees
 * changes in the order they were made. After detach() nothing more reaches the target, and no
 * worker is left waiting.
 */
#include "window_system.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace quen {
namespace {

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Owned by a shared_ptr from the start because the posted callbacks use weak_from_this. A callback
// that runs after the last owner is gone finds nothing to lock and does nothing.
std::shared_ptr<WindowSystem> WindowSystem::Create(QObject* gui, WindowTarget* target) {
    return std::shared_ptr<WindowSystem>(new WindowSystem(gui, target));
}

WindowSystem::WindowSystem(QObject* gui, WindowTarget* target)
    : context_(MakeWorkerContext(*this)),
      guiThread_(gui->thread()),
      frameTimer_(new QTimer(gui)),
      gui_(gui),
      target_(target) {
    frameTimer_->setSingleShot(true);
    // The timer is parented to gui, so it lives on the GUI thread and is deleted with it; its
    // timeout always flushes there.
    QObject::connect(frameTimer_, &QTimer::timeout, gui, [this] { flush(); });
    sinceFlush_.start();
}

WindowSystem::~WindowSystem() = default;

void WindowSystem::queue(Update update) {
    std::lock_guard lock(mutex_);
    if (detached_) return;
    // The latest value per control wins; a different kind of update on the
    // same control (a range after a position) keeps its place after it.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        if (it->controlId != update.controlId) continue;
        if (it->kind == update.kind) {
            *it = std::move(update);
            return;
        }
        break;
    }
    pending_.push_back(std::move(update));
    // At most one flush request is in flight; flush() clears the flag so the next update posts
    // again.
    if (flushPosted_) return;
    flushPosted_ = true;
    // Posting an event is safe from any thread; gui_ cannot go away meanwhile
    // because detach() takes the same lock.
    QMetaObject::invokeMethod(
        gui_,
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->scheduleFlush();
        },
        Qt::QueuedConnection);
}

void WindowSystem::scheduleFlush() {
    if (detached() || frameTimer_->isActive()) return;
    // If the last flush was more than kFrameMs ago, flush now; otherwise the timer fires when
    // kFrameMs will have passed, so flushes stay at least kFrameMs apart.
    const qint64 wait = kFrameMs - sinceFlush_.elapsed();
    if (wait <= 0) {
        flush();
    } else {
        frameTimer_->start(static_cast<int>(wait));
    }
}

void WindowSystem::flush() {
    std::vector<Update> updates;
    {
        std::lock_guard lock(mutex_);
        if (detached_) return;
        // Taken under the lock but applied outside it, so workers can keep queuing while the
        // target updates widgets.
        updates.swap(pending_);
        flushPosted_ = false;
    }
    sinceFlush_.restart();
    // A flush that came early cancels the timed one, which would otherwise run again with nothing
    // new.
    if (frameTimer_->isActive()) frameTimer_->stop();
    for (const Update& update : updates) {
        switch (update.kind) {
            case Update::Kind::Text:
                target_->applyText(update.controlId, update.text);
                break;
            case Update::Kind::Range:
                target_->applyRange(update.controlId, update.first, update.second);
                break;
            case Update::Kind::Pos:
                target_->applyPos(update.controlId, update.first);
                break;
        }
    }
}

template <typename Op>
void WindowSystem::runSynchronously(Op op) {
    // Waiting on the GUI thread would deadlock, so the operation runs inline, after pending
    // updates, to keep their order.
    if (QThread::currentThread() == guiThread_) {
        if (detached()) return;
        flush();
        op();
        return;
    }
    // No blocking queued connection: the caller waits on our own condition,
    // which detach() also signals, so a window that goes away while a worker
    // waits never leaves it hanging.
    std::unique_lock lock(mutex_);
    if (detached_) return;
    // Shared because a caller released by detach() returns while the posted lambda may still hold
    // the flag.
    auto finished = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        gui_,
        [weak = weak_from_this(), op, finished] {
            auto self = weak.lock();
            if (!self || self->detached()) return;
            self->flush();
            op();
            {
                // Set under the mutex so the waiter cannot test the predicate and miss the
                // notification before it sleeps.
                std::lock_guard doneLock(self->mutex_);
                *finished = true;
            }
            self->done_.notify_all();
        },
        Qt::QueuedConnection);
    // The wait releases mutex_ and ends when the operation has run or the window has detached.
    done_.wait(lock, [&] { return *finished || detached_; });
}

void WindowSystem::enable(int controlId, bool enabled) {
    runSynchronously(
        [target = target_, controlId, enabled] { target->applyEnable(controlId, enabled); });
}

void WindowSystem::setText(int controlId, std::string_view text) {
    queue({controlId, Update::Kind::Text, FromUtf8(text)});
}

void WindowSystem::setRange(int controlId, std::uint16_t lower, std::uint16_t upper) {
    queue({controlId, Update::Kind::Range, {}, lower, upper});
}

void WindowSystem::setRange32(int controlId, std::int32_t lower, std::int32_t upper) {
    queue({controlId, Update::Kind::Range, {}, lower, upper});
}

void WindowSystem::setPos(int controlId, std::int32_t position) {
    queue({controlId, Update::Kind::Pos, {}, position});
}

void WindowSystem::messageBox(int /*ownerId*/, std::string_view text, std::string_view title) {
    runSynchronously([target = target_, text = FromUtf8(text), title = FromUtf8(title)] {
        target->applyMessageBox(text, title);
    });
}

void WindowSystem::requestClose(int /*windowId*/) {
    runSynchronously([target = target_] { target->applyClose(); });
}

void WindowSystem::progressDetail(const ProgressDetail& detail) {
    // A wake is posted only when post() returns true.
    if (!detailFeed_.post(detail)) return;
    std::lock_guard lock(mutex_);
    if (detached_) return;
    QMetaObject::invokeMethod(
        gui_,
        [weak = weak_from_this()] {
            auto self = weak.lock();
            if (self && !self->detached()) self->target_->applyDetailWake();
        },
        Qt::QueuedConnection);
}

// Safe to call twice. Pending updates are dropped and waiting workers are woken; from then on
// every queue, flush and synchronous call returns early.
void WindowSystem::detach() {
    {
        std::lock_guard lock(mutex_);
        if (detached_) return;
        detached_ = true;
        pending_.clear();
    }
    done_.notify_all();
    if (frameTimer_) frameTimer_->stop();
}

bool WindowSystem::detached() const {
    std::lock_guard lock(mutex_);
    return detached_;
}

}  // namespace quen
