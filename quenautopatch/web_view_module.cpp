// libquen_webview.so: the hidden page that loads the start page.
//
// The page is a QWebEnginePage without any view. A QWebEngineView inside the
// launcher window would turn the whole window into an OpenGL surface, which
// makes every progress update far more expensive under software rendering; a
// page on its own loads just as well and leaves the window on raster.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArrayList>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QOpenGLContext>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <memory>

#include "web_view_module_api.h"

// Exported by Qt GUI for Qt WebEngine and Qt Quick, though not declared in its
// public headers.
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace {

struct HiddenPage {
    // Declared first, destroyed last: a profile must outlive its pages.
    std::unique_ptr<QWebEngineProfile> profile;
    std::unique_ptr<QWebEnginePage> page;
};

bool HasNoSandboxSwitch(const QByteArrayList& words) { return words.contains("--no-sandbox"); }

// The same switches Qt WebEngine itself reads to run Chromium without its
// sandbox. The launcher never sets them; a test or CI environment may.
bool SandboxSwitchedOffByCaller() {
    if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) return true;
    if (HasNoSandboxSwitch(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").split(' '))) return true;
    QByteArrayList args;
    for (const QString& arg : QCoreApplication::arguments()) args << arg.toUtf8();
    return HasNoSandboxSwitch(args);
}

// Chromium's Linux sandbox runs its helpers in fresh user, PID and network
// namespaces. Tried in a short-lived child, since a multi-threaded process
// cannot enter a new user namespace itself.
bool NamespaceSandboxAvailable() {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) _exit(::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Chromium does not report a sandbox it cannot set up: it ends the whole
// process. Starting it is therefore only attempted where it will succeed.
bool SandboxWillStart() {
    if (SandboxSwitchedOffByCaller()) return true;
    if (::geteuid() == 0) return false;  // Chromium refuses root with a sandbox
    return NamespaceSandboxAvailable();
}

// Qt WebEngine aborts the process when it cannot find its helper program;
// looked for where Qt looks for it.
bool HelperProcessFound() {
    const QString fromEnv = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    if (!fromEnv.isEmpty()) return QFileInfo(fromEnv).isExecutable();
    const QString name = QStringLiteral("/QtWebEngineProcess");
    for (const QString& folder : {QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath),
                                  QCoreApplication::applicationDirPath()}) {
        if (QFileInfo(folder + name).isExecutable()) return true;
    }
    return false;
}

// Qt WebEngine expects the application's global OpenGL share context, which
// Qt creates only when Qt::AA_ShareOpenGLContexts is set before the
// application exists. Setting it there would create an OpenGL context at every
// start, before the window's first paint, for a page that is never shown. The
// context is provided here instead, once per process and kept for its life.
// It is left uncreated: a page nobody sees needs no GPU, and without a usable
// share context the engine renders in software.
void ProvideShareContext() {
    if (qt_gl_global_share_context()) return;
    auto* context = new QOpenGLContext;
    qt_gl_set_global_share_context(context);
}

}  // namespace

extern "C" {

Q_DECL_EXPORT int quen_webview_api_version() { return kQuenWebViewApiVersion; }

Q_DECL_EXPORT void* quen_webview_start(const char* url_utf8) {
    if (!url_utf8 || !QCoreApplication::instance()) return nullptr;
    if (!HelperProcessFound() || !SandboxWillStart()) return nullptr;

    ProvideShareContext();
    auto hidden = std::make_unique<HiddenPage>();
    // No storage name: an off-the-record profile that writes nothing to disk.
    hidden->profile = std::make_unique<QWebEngineProfile>();
    hidden->page = std::make_unique<QWebEnginePage>(hidden->profile.get());
    hidden->page->load(QUrl(QString::fromUtf8(url_utf8)));
    return hidden.release();
}

Q_DECL_EXPORT void quen_webview_stop(void* handle) { delete static_cast<HiddenPage*>(handle); }
}
