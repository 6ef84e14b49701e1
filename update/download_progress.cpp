/*
 * Drives the window's bar, status and percentage for one download in whole KB, clamped to
 * INT32_MAX because the bar takes 32-bit values. The constructor sets the range and the starting
 * position from the resumed bytes. Update sends a new bar position and detail only when the KB
 * position changes, and new percentage text only when the percentage changes.
 */
#include "download_progress.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace quen {
namespace {

std::int32_t ClampToInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, INT32_MAX));
}

}  // namespace

DownloadProgress::DownloadProgress(const WorkerContext& context, std::string name,
                                   std::int64_t size, std::int64_t resumedFrom)
    : context_(context),
      name_(std::move(name)),
      size_(size),
      resumedFrom_(resumedFrom),
      sizeKb_(ClampToInt32(size / 1024)) {
    context_.progressBar.setRange32(0, sizeKb_);
    char status[128];
    std::snprintf(status, sizeof status, "下更%s 大小:%dKB", name_.c_str(), sizeKb_);
    // Setting lastPosition_ first means the Update below changes only the percentage. SendDetail
    // then reports the starting point once.
    lastPosition_ = ClampToInt32(resumedFrom / 1024);
    context_.progressBar.setPos(lastPosition_);
    context_.statusLabel.setText(status);
    if (resumedFrom > 0) Update(resumedFrom);
    SendDetail(resumedFrom);
}

void DownloadProgress::Update(std::int64_t done) {
    const std::int32_t position = ClampToInt32(done / 1024);
    if (position != lastPosition_) {
        context_.progressBar.setPos(position);
        lastPosition_ = position;
        SendDetail(done);
    }
    // For example, 512 KB done of 2048 KB gives 25. A file under 1 KB has sizeKb_ 0 and stays at
    // 0, which also avoids dividing by zero.
    const std::int64_t percent =
        position == 0 || sizeKb_ == 0 ? 0 : std::int64_t(position) * 100 / sizeKb_;
    if (percent != lastPercent_) {
        char text[128];
        std::snprintf(text, sizeof text, "完成%%%lld", static_cast<long long>(percent));
        context_.percentLabel.setText(text);
        lastPercent_ = percent;
    }
}

void DownloadProgress::SendDetail(std::int64_t done) const {
    ProgressDetail detail;
    detail.phase = ProgressDetail::Phase::kDownload;
    detail.name = name_;
    detail.done = done;
    detail.total = size_;
    detail.resumedFrom = resumedFrom_;
    context_.progressBar.progressDetail(detail);
}

void ReportIdle(const WorkerContext& context) {
    // A default detail carries no phase or name, which front-ends read as nothing moving.
    context.progressBar.progressDetail(ProgressDetail{});
}

}  // namespace quen
