#include "quenautopatchdlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "display_options.h"
#include "launcher_files.h"
#include "settings.h"
#include "skin_font.h"
#include "skin_widgets.h"
#include "update_worker.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 468;
constexpr const char* kTitle = "DovaV1.01";
constexpr int kSystemIconSize = 32;

const char* const kControlIdProperty = "controlId";

std::thread::id StartUpdateThread(std::shared_ptr<const quen::WorkerContext> context) {
    try {
        std::thread worker(
            [context = std::move(context)] { quen::UpdateThreadProc(context.get()); });
        const std::thread::id id = worker.get_id();
        worker.detach();
        return id;
    } catch (const std::system_error&) {
        // No thread: Start stays disabled, the player can still close.
        return {};
    }
}

// Moves and sizes a control in one step and raises it above its siblings.
void Place(QWidget* control, int x, int y, int width, int height) {
    control->setGeometry(x, y, width, height);
    control->raise();
}

// Inserts at the sorted place, as a sorted list does: case-insensitively,
// character by character, after equal items.
void AddSorted(QComboBox* list, const QString& text) {
    int at = 0;
    while (at < list->count() &&
           QString::compare(list->itemText(at), text, Qt::CaseInsensitive) <= 0)
        ++at;
    list->insertItem(at, text);
}

}  // namespace

CQuenAutoPatchDlg::CQuenAutoPatchDlg(QWidget* parent)
    : QDialog(parent), m_Explorer(this), m_startWorker(StartUpdateThread) {
    Q_INIT_RESOURCE(quenautopatch);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setFont(quen::DialogFont());
    CreateControls();
    m_hIcon = QIcon(QStringLiteral(":/quenautopatch/140.png"));
    m_background = QPixmap(QStringLiteral(":/quenautopatch/138.bmp"));
}

CQuenAutoPatchDlg::~CQuenAutoPatchDlg() {
    if (m_WorkerContext) m_WorkerContext->detach();
}

// The controls as the window is created with them, in creation order, before
// any layout: Start, progress bar, status, percentage, Close, title, web view,
// resolution list, mode check box.
void CQuenAutoPatchDlg::CreateControls() {
    auto tag = [](QWidget* control, int id, const char* name) {
        control->setProperty(kControlIdProperty, id);
        control->setObjectName(QString::fromLatin1(name));
    };
    auto* start = new PictureButton(this);
    tag(start, quen::kStartButtonId, "startButton");
    start->setText(QStringLiteral("开始"));
    auto* progress = new ClassicProgressBar(this);
    tag(progress, quen::kProgressBarId, "progressBar");
    progress->setRange(0, 100);
    progress->setValue(0);
    auto* status = new SkinLabel(SkinLabel::Background::Opaque, this);
    tag(status, quen::kStatusLabelId, "statusLabel");
    status->setText(QStringLiteral("初始化完成"));
    auto* percent = new SkinLabel(SkinLabel::Background::Opaque, this);
    tag(percent, quen::kPercentLabelId, "percentLabel");
    percent->setText(QStringLiteral("  "));
    auto* close = new PictureButton(this);
    tag(close, quen::kCloseButtonId, "closeButton");
    auto* title = new SkinLabel(SkinLabel::Background::Transparent, this);
    tag(title, quen::kTitleLabelId, "titleLabel");
    tag(&m_Explorer, quen::kWebViewId, "webView");
    m_Explorer.hide();
    auto* list = new QComboBox(this);
    tag(list, quen::kResolutionListId, "resolutionList");
    list->hide();
    auto* check = new QCheckBox(this);
    tag(check, quen::kModeCheckBoxId, "modeCheckBox");
    check->hide();

    // Not one of the window's numbered controls: the detail beside the bar,
    // shown only while something is transferred.
    m_DetailLabel = new ProgressDetailLabel(this);
    m_DetailLabel->setObjectName(QStringLiteral("progressDetail"));
    m_DetailLabel->hide();
    m_Detail = new ProgressDetailPresenter(m_DetailLabel, this);

    connect(start, &QAbstractButton::clicked, this, &CQuenAutoPatchDlg::OnBnClickedStart);
    connect(close, &QAbstractButton::clicked, this, &CQuenAutoPatchDlg::OnBnClickedClose);
}

QWidget* CQuenAutoPatchDlg::GetDlgItem(int controlId) const {
    for (QObject* child : children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && !widget->isWindow() &&
            widget->property(kControlIdProperty).toInt() == controlId)
            return widget;
    }
    return nullptr;
}

int CQuenAutoPatchDlg::DoModal() {
    if (!m_initialised) OnInitDialog();
    return exec();
}

bool CQuenAutoPatchDlg::OnInitDialog() {
    m_initialised = true;
    setWindowIcon(m_hIcon);
    InitLayout();
    std::remove(quen::kServerVersionFile);
    // What the dialog framework does once the window's initialisation is done.
    CenterOnWorkArea();
    FocusFirstTabStop();
    return true;
}

void CQuenAutoPatchDlg::InitLayout() {
    setGeometry(0, 0, kWidth, kHeight);
    setFixedSize(kWidth, kHeight);
    setWindowTitle(QString::fromLatin1(kTitle));

    m_TitleLabel = qobject_cast<QLabel*>(GetDlgItem(quen::kTitleLabelId));
    Place(m_TitleLabel, 10, 8, 150, 20);
    m_TitleLabel->setText(QString::fromLatin1(kTitle));

    m_StartButton = qobject_cast<PictureButton*>(GetDlgItem(quen::kStartButtonId));
    Place(m_StartButton, 710, 428, 80, 33);
    m_StartButton->setPicture(QPixmap(QStringLiteral(":/quenautopatch/135.bmp")));

    m_CloseButton = qobject_cast<PictureButton*>(GetDlgItem(quen::kCloseButtonId));
    Place(m_CloseButton, 780, 2, 17, 17);
    m_CloseButton->setPicture(QPixmap(QStringLiteral(":/quenautopatch/134.bmp")));

    m_StatusLabel = qobject_cast<QLabel*>(GetDlgItem(quen::kStatusLabelId));
    Place(m_StatusLabel, 10, 435, 250, 20);

    m_PercentLabel = qobject_cast<QLabel*>(GetDlgItem(quen::kPercentLabelId));
    Place(m_PercentLabel, 400, 435, 100, 20);

    m_ProgressBar = qobject_cast<QProgressBar*>(GetDlgItem(quen::kProgressBarId));
    Place(m_ProgressBar, 5, 456, 445, 3);

    m_ModeCheck = qobject_cast<QCheckBox*>(GetDlgItem(quen::kModeCheckBoxId));
    Place(m_ModeCheck, 680, 440, 12, 12);

    m_ResolutionList = qobject_cast<QComboBox*>(GetDlgItem(quen::kResolutionListId));
    Place(m_ResolutionList, 522, 436, 90, 12);

    Place(&m_Explorer, 400, 255, 390, 160);

    // On the free part of the band, clear of every control placed above.
    m_DetailLabel->setGeometry(ProgressDetailLabel::Place());

    // Unusable settings leave the start page empty (nothing is loaded); the
    // window still opens and the error shows when Start is pressed.
    m_Explorer.Navigate(QString::fromStdString(quen::LoadSettings().settings.startPage));

    LoadDisplayOptions();

    // The keyboard follows the stacking order, top first.
    QWidget::setTabOrder(&m_Explorer, m_ResolutionList);
    QWidget::setTabOrder(m_ResolutionList, m_ModeCheck);
    QWidget::setTabOrder(m_ModeCheck, m_CloseButton);
    QWidget::setTabOrder(m_CloseButton, m_StartButton);

    DescribeControls();

    m_WorkerContext = quen::WindowSystem::Create(this, this);
    m_Detail->setFeed(&m_WorkerContext->detailFeed());
}

// Names and descriptions for screen readers. The labels' names carry their
// current text, so that a change of status is read out.
void CQuenAutoPatchDlg::DescribeControls() {
    setAccessibleDescription(QStringLiteral("遊戲啟動器：更新遊戲並啟動"));
    m_StartButton->setAccessibleName(QStringLiteral("開始"));
    m_StartButton->setAccessibleDescription(
        QStringLiteral("檢查更新，有新版本時下載並安裝，然後啟動遊戲"));
    m_CloseButton->setAccessibleName(QStringLiteral("關閉"));
    m_CloseButton->setAccessibleDescription(QStringLiteral("關閉啟動器"));
    m_StatusLabel->setAccessibleDescription(QStringLiteral("更新的目前狀態"));
    m_PercentLabel->setAccessibleDescription(QStringLiteral("目前步驟完成的百分比"));
    m_TitleLabel->setAccessibleDescription(QStringLiteral("啟動器的標題"));
    for (QLabel* label : {m_StatusLabel, m_PercentLabel, m_TitleLabel}) DescribeLabel(label);
    m_ProgressBar->setAccessibleName(QStringLiteral("更新進度"));
    m_ProgressBar->setAccessibleDescription(QStringLiteral("目前步驟的進度：下載或解壓"));
    m_DetailLabel->setAccessibleName(QStringLiteral("傳輸詳情"));
    m_DetailLabel->setAccessibleDescription(
        QStringLiteral("已下載的大小、速度與剩餘時間；解壓時為已解壓的項數"));
    m_ResolutionList->setAccessibleName(QStringLiteral("解析度"));
    m_ResolutionList->setAccessibleDescription(QStringLiteral("遊戲的畫面解析度"));
    m_ModeCheck->setAccessibleName(QStringLiteral("模式"));
    m_ModeCheck->setAccessibleDescription(QStringLiteral("遊戲的顯示模式"));
}

void CQuenAutoPatchDlg::DescribeLabel(QLabel* label) {
    const QString text = label->text().trimmed();
    QString name;
    if (label == m_StatusLabel)
        name = QStringLiteral("狀態");
    else if (label == m_PercentLabel)
        name = QStringLiteral("完成百分比");
    else if (label == m_TitleLabel)
        name = QStringLiteral("標題");
    else
        return;
    label->setAccessibleName(text.isEmpty() ? name : name + QStringLiteral("：") + text);
}

void CQuenAutoPatchDlg::CenterOnWorkArea() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
}

void CQuenAutoPatchDlg::FocusFirstTabStop() {
    // Children are listed bottom first.
    const QObjectList& stack = children();
    for (auto it = stack.crbegin(); it != stack.crend(); ++it) {
        auto* widget = qobject_cast<QWidget*>(*it);
        if (widget && !widget->isWindow() && !widget->isHidden() && widget->isEnabled() &&
            (widget->focusPolicy() & Qt::TabFocus)) {
            widget->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

void CQuenAutoPatchDlg::LoadDisplayOptions() {
    quen::DisplayOptionsTokens tokens;
    if (auto read = quen::ReadDisplayOptions(quen::kDisplayOptionsFileName)) {
        tokens = *read;
        m_ModeCheck->setChecked(quen::ModeChecked(tokens));
    }
    for (const char* text : quen::kResolutionTexts)
        AddSorted(m_ResolutionList, QString::fromLatin1(text));
    const int index = quen::ResolutionNumber(tokens) - 1;
    m_ResolutionList->setCurrentIndex(index >= 0 && index < m_ResolutionList->count() ? index : -1);
}

void CQuenAutoPatchDlg::SaveDisplayOptions() {
    quen::WriteDisplayOptions(quen::kDisplayOptionsFileName, m_ModeCheck->isChecked(),
                              m_ResolutionList->currentIndex() + 1);
}

void CQuenAutoPatchDlg::OnBnClickedStart() {
    // A disabled widget hands its focus on to the next one, which is Close: a
    // Space meant for Start would then end the launcher mid-run. The focus
    // stays with the disabled Start instead (keys reach the window alone).
    m_startKeepsFocus = m_StartButton->hasFocus();
    if (m_startKeepsFocus) m_StartButton->clearFocus();
    m_StartButton->setEnabled(false);
    SaveDisplayOptions();
    // The context is shared with the worker: it outlives the window if need be.
    const auto& system = m_WorkerContext;
    m_WorkerThread =
        m_startWorker(std::shared_ptr<const quen::WorkerContext>(system, &system->context()));
}

void CQuenAutoPatchDlg::OnBnClickedClose() { close(); }

void CQuenAutoPatchDlg::done(int result) {
    // From here on the worker's reports reach nothing.
    if (m_WorkerContext) m_WorkerContext->detach();
    QDialog::done(result);
}

void CQuenAutoPatchDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (isMinimized()) {
        const int x = (width() - kSystemIconSize + 1) / 2;
        const int y = (height() - kSystemIconSize + 1) / 2;
        m_hIcon.paint(&painter, x, y, kSystemIconSize, kSystemIconSize);
        return;
    }
    painter.drawPixmap(0, 0, m_background);
    // One-pixel black ring round the picture.
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(0, 0, kWidth - 1, kHeight - 1);
}

// A press anywhere on the surface (the labels let it through) moves the window.
void CQuenAutoPatchDlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
    QWindow* window = windowHandle();
    if (window && window->startSystemMove()) return;
    // No window manager to do it (a bare X server): move the window ourselves.
    m_dragging = true;
    m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void CQuenAutoPatchDlg::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - m_dragOffset);
    else
        QDialog::mouseMoveEvent(event);
}

void CQuenAutoPatchDlg::mouseReleaseEvent(QMouseEvent* event) {
    m_dragging = false;
    QDialog::mouseReleaseEvent(event);
}

void CQuenAutoPatchDlg::applyEnable(int controlId, bool enabled) {
    QWidget* control = GetDlgItem(controlId);
    if (!control) return;
    control->setEnabled(enabled);
    if (control != m_StartButton || !enabled) return;
    // Start is enabled only when a run has ended: nothing is transferred.
    m_Detail->runEnded();
    if (m_startKeepsFocus && !focusWidget()) m_StartButton->setFocus(Qt::OtherFocusReason);
    m_startKeepsFocus = false;
}

void CQuenAutoPatchDlg::applyText(int controlId, const QString& text) {
    if (auto* label = qobject_cast<QLabel*>(GetDlgItem(controlId))) {
        label->setText(text);
        DescribeLabel(label);
    }
}

void CQuenAutoPatchDlg::applyRange(int controlId, int lower, int upper) {
    if (auto* bar = qobject_cast<QProgressBar*>(GetDlgItem(controlId))) {
        const int position = bar->value();
        bar->setRange(lower, upper);
        bar->setValue(std::clamp(position, lower, std::max(lower, upper)));
    }
}

void CQuenAutoPatchDlg::applyPos(int controlId, int position) {
    // Positions outside the range are shown at its nearest end.
    if (auto* bar = qobject_cast<QProgressBar*>(GetDlgItem(controlId)))
        bar->setValue(
            std::clamp(position, bar->minimum(), std::max(bar->minimum(), bar->maximum())));
}

void CQuenAutoPatchDlg::applyMessageBox(const QString& text, const QString& title) {
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, this);
    box.setFont(font());
    box.button(QMessageBox::Ok)->setText(QStringLiteral("確定"));
    box.exec();
}

void CQuenAutoPatchDlg::applyClose() { close(); }

void CQuenAutoPatchDlg::applyDetailWake() { m_Detail->wake(); }
