#pragma once

#include <QDialog>
#include <QIcon>
#include <QPoint>
#include <functional>
#include <memory>
#include <thread>

#include "progress_detail_view.h"
#include "web_view.h"
#include "window_system.h"
#include "worker_context.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class PictureButton;

// The launcher window: an 800x468 frameless, skinned dialog with Start and
// Close, a status line, a percentage and a thin progress bar. Start writes
// wm.opt and runs one update check on a worker thread that reports back
// through the WorkerContext.
class CQuenAutoPatchDlg : public QDialog, private quen::WindowTarget {
    Q_OBJECT
public:
    // Starts a worker for one run; returns the new thread's id. The context
    // stays valid for as long as the worker holds on to it.
    using WorkerStarter =
        std::function<std::thread::id(std::shared_ptr<const quen::WorkerContext>)>;

    explicit CQuenAutoPatchDlg(QWidget* parent = nullptr);
    ~CQuenAutoPatchDlg() override;

    // Initialises the window, then runs it until it ends.
    int DoModal();

    // Icon, layout, removal of a leftover server version file; then the window
    // is centred on the screen's work area and the first tab stop takes the
    // focus. Called once, before the window is shown.
    bool OnInitDialog();

    // Places and dresses every control, starts the web view, reads wm.opt and
    // fills the WorkerContext.
    void InitLayout();
    void LoadDisplayOptions();
    void SaveDisplayOptions();

    // The Start and Close buttons.
    void OnBnClickedStart();
    void OnBnClickedClose();

    // The control with the given id, or null.
    QWidget* GetDlgItem(int controlId) const;

    const QIcon& icon() const { return m_hIcon; }
    const std::shared_ptr<quen::WindowSystem>& windowSystem() const { return m_WorkerContext; }
    void setWorkerStarter(WorkerStarter starter) { m_startWorker = std::move(starter); }
    // The detail beside the bar, and the clock its speed is measured by.
    ProgressDetailLabel* detailLabel() const { return m_DetailLabel; }
    ProgressDetailPresenter* detailPresenter() const { return m_Detail; }
    void setDetailClock(ProgressDetailPresenter::Clock clock) {
        m_Detail->setClock(std::move(clock));
    }

    void done(int result) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void CreateControls();
    void CenterOnWorkArea();
    void FocusFirstTabStop();
    void DescribeControls();
    void DescribeLabel(QLabel* label);

    void applyEnable(int controlId, bool enabled) override;
    void applyText(int controlId, const QString& text) override;
    void applyRange(int controlId, int lower, int upper) override;
    void applyPos(int controlId, int position) override;
    void applyMessageBox(const QString& text, const QString& title) override;
    void applyClose() override;
    void applyDetailWake() override;

    PictureButton* m_StartButton = nullptr;
    QCheckBox* m_ModeCheck = nullptr;
    PictureButton* m_CloseButton = nullptr;
    QLabel* m_TitleLabel = nullptr;
    QLabel* m_StatusLabel = nullptr;
    QLabel* m_PercentLabel = nullptr;
    QProgressBar* m_ProgressBar = nullptr;
    QComboBox* m_ResolutionList = nullptr;
    ProgressDetailLabel* m_DetailLabel = nullptr;
    ProgressDetailPresenter* m_Detail = nullptr;
    // The WorkerContext and the operations behind it, co-owned by running
    // workers so that one that outlives the window never reaches freed memory.
    std::shared_ptr<quen::WindowSystem> m_WorkerContext;
    std::thread::id m_WorkerThread;
    QIcon m_hIcon;
    CExplorer1 m_Explorer;

    WorkerStarter m_startWorker;
    QPixmap m_background;
    bool m_initialised = false;
    bool m_dragging = false;
    // Start had the keyboard focus when it disabled itself: the focus is kept
    // off every other control until Start is enabled again and takes it back.
    bool m_startKeepsFocus = false;
    QPoint m_dragOffset;
};
