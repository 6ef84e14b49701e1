#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

class QWindow;

// Control 1010: the hidden web view that loads the game's start page once per
// start of the launcher. The widget itself is only a placeholder that keeps
// the control's place in the layout and is never shown.
//
// The page lives in libquen_webview.so, opened on demand: nothing of the web
// engine is loaded for an empty start page, and the engine starts only once
// the window has painted for the first time, so that the window opens as fast
// as without it.
class CExplorer1 : public QWidget {
    Q_OBJECT
public:
    explicit CExplorer1(QWidget* parent = nullptr);
    ~CExplorer1() override;

    // Starts loading `url` in the background. Called once per start; an empty
    // url loads nothing. Never fails visibly: without a web engine the launcher
    // works as before.
    void Navigate(const QString& url);

    // Where the page stands, for tests and benchmarks.
    enum class EngineState {
        Idle,         // nothing asked for, or nothing to load
        Waiting,      // a page is asked for; waiting for the window's first paint
        Loading,      // the page exists and loads on its own
        Unavailable,  // no web engine in this process: the launcher goes on without it
    };
    EngineState engineState() const { return state_; }

    // Folders searched for libquen_webview.so, in order: the executable's
    // folder, then, for a program run from the build tree, the folder the
    // module was built in.
    static QStringList ModuleFolders();
    // Replaces those folders (an empty list restores them). For tests.
    static void SetModuleFoldersForTesting(const QStringList& folders);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void WatchWindow(QWindow* handle);
    void ScheduleStart();
    void StopWatching();
    void StartEngine();

    bool navigated_ = false;
    EngineState state_ = EngineState::Idle;
    QString url_;
    QPointer<QWidget> watchedWidget_;    // the top-level widget, until its first frame
    QPointer<QWindow> watchedWindow_;    // its native window, once shown
    void* page_ = nullptr;               // handle from the module
    void (*stopPage_)(void*) = nullptr;  // the module's quen_webview_stop
};
