/*
 * Draws the transfer detail on the dark band and keeps it current. Once woken, the presenter polls
 * the feed every 250 ms. A download's count goes into a rate meter for the speed. The label is
 * hidden once the feed says idle or once the run has ended.
 */
#include "progress_detail_view.h"

#include <QPainter>

#include "progress_detail_text.h"

ProgressDetailLabel::ProgressDetailLabel(QWidget* parent) : QLabel(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
}

void ProgressDetailLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(Qt::white);
    // Opaque mode fills each line's text box black, so new text covers old text even though the
    // label fills no background itself.
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(Qt::black);
    int baseline = kFirstBaseline;
    for (const QString& line : text().split(QLatin1Char('\n'))) {
        painter.drawText(0, baseline, line);
        baseline += kLinePitch;
    }
}

ProgressDetailPresenter::ProgressDetailPresenter(QLabel* view, QObject* parent)
    : QObject(parent), view_(view), clock_([] { return quen::TransferRate::Clock::now(); }) {
    timer_.setInterval(kRefreshMs);
    connect(&timer_, &QTimer::timeout, this, &ProgressDetailPresenter::refresh);
}

void ProgressDetailPresenter::wake() {
    refresh();
    if (!view_->isHidden() && !timer_.isActive()) timer_.start();
}

void ProgressDetailPresenter::refresh() {
    if (!feed_) return;
    const quen::ProgressDetailFeed::Snapshot latest = feed_->take();
    // After runEnded, the feed's last figures still carry the ended transfer's number, so they
    // stay hidden until a new transfer raises that number.
    if (latest.phase == quen::ProgressDetail::Phase::kIdle || latest.transfer == endedTransfer_) {
        timer_.stop();
        view_->hide();
        view_->clear();
        return;
    }
    quen::DetailFigures figures{latest.phase, latest.done, latest.total, std::nullopt};
    if (latest.phase == quen::ProgressDetail::Phase::kDownload) {
        // A new transfer starts the meter over from the bytes it has: a resumed
        // download's earlier bytes never count towards its speed.
        const auto now = clock_();
        if (latest.transfer != transfer_) {
            transfer_ = latest.transfer;
            rate_.reset(now, latest.done);
        } else {
            rate_.add(now, latest.done);
        }
        figures.bytesPerSecond = rate_.bytesPerSecond();
    }
    const QString text = QString::fromStdString(quen::FormatProgressDetail(figures));
    // Text is set and announced only when it changes, so screen readers do not repeat the same
    // detail every 250 ms.
    if (text != view_->text()) {
        view_->setText(text);
        QString spoken = text;
        spoken.replace(QLatin1Char('\n'), QStringLiteral("，"));
        view_->setAccessibleName(QStringLiteral("傳輸詳情：") + spoken);
    }
    view_->show();
}

void ProgressDetailPresenter::runEnded() {
    if (!feed_) return;
    // Records the last transfer before the feed sleeps. The refresh below then hides the label
    // even if the figures still say download.
    endedTransfer_ = feed_->take().transfer;
    feed_->sleep();
    refresh();
}
