#include "web_view.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLibrary>
#include <QLoggingCategory>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include "web_view_module_api.h"

#ifndef QUEN_WITH_WEBVIEW
#define QUEN_WITH_WEBVIEW 0
#endif

namespace {

Q_LOGGING_CATEGORY(lcWebView, "quen.webview", QtWarningMsg)

constexpr const char* kModuleFileName = "libquen_webview.so";

QStringList& FoldersForTesting() {
    static QStringList folders;
    return folders;
}

// The start page is an absolute http(s) address; anything else is refused at
// once, before any of the web engine is loaded.
bool IsLoadableStartPage(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

}  // namespace

CExplorer1::CExplorer1(QWidget* parent) : QWidget(parent) {
    setObjectName("webView");
    // A placeholder only: it is never shown and takes no input.
    setAttribute(Qt::WA_DontShowOnScreen);
    setFocusPolicy(Qt::NoFocus);
    hide();
}

CExplorer1::~CExplorer1() {
    StopWatching();
    // The module stays loaded: Qt WebEngine cannot be unloaded from a process.
    if (page_ && stopPage_) stopPage_(page_);
}

QStringList CExplorer1::ModuleFolders() {
    if (!FoldersForTesting().isEmpty()) return FoldersForTesting();
    const QString appDir = QCoreApplication::applicationDirPath();
    QStringList folders{appDir};
#if defined(QUEN_WEBVIEW_BUILD_DIR) && defined(QUEN_BUILD_TREE)
    // Programs run from the build tree (tests, benchmarks, the launcher before
    // installation) find the module where it was built; an installed launcher
    // only looks beside itself.
    if (appDir.startsWith(QStringLiteral(QUEN_BUILD_TREE "/")))
        folders << QStringLiteral(QUEN_WEBVIEW_BUILD_DIR);
#endif
    return folders;
}

void CExplorer1::SetModuleFoldersForTesting(const QStringList& folders) {
    FoldersForTesting() = folders;
}

void CExplorer1::Navigate(const QString& url) {
    // One navigation per start of the launcher, whatever asks for another.
    if (navigated_) return;
    navigated_ = true;
    if (!QUEN_WITH_WEBVIEW || url.isEmpty()) return;
    if (!IsLoadableStartPage(url)) {
        qCDebug(lcWebView) << "start page is not an http address:" << url;
        return;
    }
    url_ = url;
    state_ = EngineState::Waiting;

    // The navigation is asked for while the window initialises, before it is
    // shown. Starting Chromium takes a noticeable time, so the page is created
    // only after the window's first frame: when its native window has been
    // exposed (and painted), or at the latest when the window paints.
    watchedWidget_ = window();
    watchedWidget_->installEventFilter(this);
    if (watchedWidget_->isVisible()) WatchWindow(watchedWidget_->windowHandle());
}

void CExplorer1::WatchWindow(QWindow* handle) {
    if (!handle || watchedWindow_) return;
    if (handle->isExposed()) {
        ScheduleStart();
        return;
    }
    watchedWindow_ = handle;
    watchedWindow_->installEventFilter(this);
}

bool CExplorer1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWidget_ && event->type() == QEvent::Show) {
        WatchWindow(watchedWidget_->windowHandle());
    } else if (watched == watchedWidget_ && event->type() == QEvent::Paint) {
        ScheduleStart();
    } else if (watched == watchedWindow_ && event->type() == QEvent::Expose &&
               watchedWindow_->isExposed()) {
        ScheduleStart();
    }
    return QWidget::eventFilter(watched, event);
}

void CExplorer1::ScheduleStart() {
    StopWatching();
    // Queued behind the exposure or paint being handled, so that the first
    // frame reaches the screen before the engine starts.
    QTimer::singleShot(0, this, &CExplorer1::StartEngine);
}

void CExplorer1::StopWatching() {
    if (watchedWidget_) watchedWidget_->removeEventFilter(this);
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWidget_ = nullptr;
    watchedWindow_ = nullptr;
}

void CExplorer1::StartEngine() {
    if (state_ != EngineState::Waiting) return;
    state_ = EngineState::Unavailable;

    for (const QString& folder : ModuleFolders()) {
        const QString path = QDir(folder).filePath(QString::fromLatin1(kModuleFileName));
        if (!QFileInfo::exists(path)) continue;
        QLibrary module(path);
        if (!module.load()) {
            qCDebug(lcWebView) << "cannot load" << path << module.errorString();
            continue;
        }
        auto version =
            reinterpret_cast<QuenWebViewApiVersionFn>(module.resolve(kQuenWebViewApiVersionSymbol));
        auto start = reinterpret_cast<QuenWebViewStartFn>(module.resolve(kQuenWebViewStartSymbol));
        auto stop = reinterpret_cast<QuenWebViewStopFn>(module.resolve(kQuenWebViewStopSymbol));
        if (!version || !start || !stop || version() != kQuenWebViewApiVersion) {
            qCDebug(lcWebView) << path << "is not a matching web view module";
            continue;
        }
        page_ = start(url_.toUtf8().constData());
        if (page_) {
            stopPage_ = stop;
            state_ = EngineState::Loading;
        } else {
            qCDebug(lcWebView) << "the web engine cannot run here; going on without it";
        }
        return;
    }
    qCDebug(lcWebView) << "no web view module in" << ModuleFolders();
}
