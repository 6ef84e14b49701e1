#pragma once

#include <QLabel>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>

#include "progress_detail_feed.h"
#include "transfer_rate.h"

// The detail beside the progress bar (sizes, speed, time left; entries while
// unpacking): white lines on the black band, between the status and the
// percentage labels. Two lines fit above the bar at a tighter pitch than the
// font's own line spacing; the second shares its baseline with the labels.
class ProgressDetailLabel : public QLabel {
    Q_OBJECT
public:
    explicit ProgressDetailLabel(QWidget* parent = nullptr);
    // Where the band leaves room for it: right of the status label, left of the
    // percentage label, above the progress bar.
    static QRect Place() { return {262, 424, 136, 32}; }
    static constexpr int kFirstBaseline = 11;
    static constexpr int kLinePitch = 14;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Reads the latest detail from the feed a few times a second and shows it; the
// speed is averaged over the last seconds of this run's bytes only. Hidden
// while nothing is transferred. GUI thread only.
class ProgressDetailPresenter : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<quen::TransferRate::Clock::time_point()>;
    static constexpr int kRefreshMs = 250;

    ProgressDetailPresenter(QLabel* view, QObject* parent = nullptr);

    void setFeed(quen::ProgressDetailFeed* feed) { feed_ = feed; }
    void setClock(Clock clock) { clock_ = std::move(clock); }

    // The feed has news after a quiet time: show it now, then keep refreshing.
    void wake();
    // Shows the latest figures; stops refreshing once they say idle.
    void refresh();
    // The run is over: hides the detail, whatever its last figures said,
    // until a new transfer begins.
    void runEnded();

private:
    QLabel* view_;
    quen::ProgressDetailFeed* feed_ = nullptr;
    Clock clock_;
    QTimer timer_;
    quen::TransferRate rate_;
    std::uint64_t transfer_ = 0;
    std::uint64_t endedTransfer_ = 0;
};
