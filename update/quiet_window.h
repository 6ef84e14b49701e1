#pragma once

#include "worker_context.h"

namespace quen {

// Passes a download's window calls through to the real window, except its
// message box: for a file whose failure the caller reports in its own way
// (a signature that cannot be fetched is an update that cannot be
// verified), or that has another way (a delta that cannot be fetched gives
// way to the full archive).
class WithoutMessageBoxes : public WindowOps {
public:
    explicit WithoutMessageBoxes(const WorkerContext& real) : real_(real) {}

    WorkerContext context() {
        return WorkerContext{
            WindowRef(this, real_.startButton.id()), WindowRef(this, real_.statusLabel.id()),
            WindowRef(this, real_.percentLabel.id()), WindowRef(this, real_.progressBar.id()),
            WindowRef(this, real_.windowHandle.id())};
    }

    void enable(int id, bool on) override { Ref(id).enable(on); }
    void setText(int id, std::string_view text) override { Ref(id).setText(text); }
    void setRange(int id, std::uint16_t lo, std::uint16_t hi) override { Ref(id).setRange(lo, hi); }
    void setRange32(int id, std::int32_t lo, std::int32_t hi) override {
        Ref(id).setRange32(lo, hi);
    }
    void setPos(int id, std::int32_t pos) override { Ref(id).setPos(pos); }
    void messageBox(int, std::string_view, std::string_view) override {}
    void requestClose(int id) override { Ref(id).requestClose(); }
    void progressDetail(const ProgressDetail& detail) override {
        real_.progressBar.progressDetail(detail);
    }

private:
    const WindowRef& Ref(int id) const {
        for (const WindowRef* ref :
             {&real_.startButton, &real_.statusLabel, &real_.percentLabel, &real_.progressBar})
            if (ref->id() == id) return *ref;
        return real_.windowHandle;
    }
    const WorkerContext& real_;
};

}  // namespace quen
