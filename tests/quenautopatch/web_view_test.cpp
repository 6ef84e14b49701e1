// The hidden web view inside a real dialog under Qt's offscreen platform, with
// a real HTTP server on loopback that counts the requests for the start page.

#include "web_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QSurface>
#include <QTcpServer>
#include <QTest>
#include <QWindow>
#include <memory>

#include "temp_install_dir.h"

namespace {

using State = CExplorer1::EngineState;
constexpr int kDeadlineMs = 60000;

bool ProcessHasMapped(const QByteArray& fileName) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(fileName);
}

bool WebViewModuleLoaded() { return ProcessHasMapped("/libquen_webview.so"); }

// The launcher window as far as the web view goes: an 800x468 dialog with a
// button and control 1010 placed as the layout places it. With `opaqueSkin`
// the whole client area is covered by an opaque child, as a skin picture may
// be, so that the dialog itself gets no paint event.
struct LauncherWindow {
    explicit LauncherWindow(bool opaqueSkin = false) {
        dialog.resize(800, 468);
        if (opaqueSkin) {
            auto* skin = new QWidget(&dialog);
            skin->setAutoFillBackground(true);
            skin->setGeometry(0, 0, 800, 468);
        }
        button = new QPushButton(QStringLiteral("Start"), &dialog);
        button->setGeometry(10, 10, 100, 30);
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
        view = new CExplorer1(&dialog);
        view->setGeometry(400, 255, 390, 160);
    }
    void open() {
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }
    // The window still answers the player: a click reaches the button and the
    // dialog closes when asked.
    void expectResponsive() {
        const int before = clicks;
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(clicks, before + 1);
        dialog.accept();
        EXPECT_TRUE(QTest::qWaitFor([this] { return !dialog.isVisible(); }, kDeadlineMs));
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }

    QDialog dialog;
    QPushButton* button = nullptr;
    CExplorer1* view = nullptr;
    int clicks = 0;
};

#if QUEN_WITH_WEBVIEW

bool WebEngineLoaded() { return ProcessHasMapped("/libQt6WebEngineCore.so"); }

// /usr/bin/python3's http.server on a free loopback port.
class StartPageServer {
public:
    enum class Replies { Answer, Stall };
    explicit StartPageServer(Replies replies = Replies::Answer) {
        QStringList args{QStringLiteral(QUEN_TEST_SOURCE_DIR "/web_view_start_page_server.py")};
        if (replies == Replies::Stall) args << QStringLiteral("--stall");
        process_.setProgram(QStringLiteral("/usr/bin/python3"));
        process_.setArguments(args);
        process_.start();
        (void)QTest::qWaitFor(
            [this] {
                readLines();
                return port_ != 0 || process_.state() == QProcess::NotRunning;
            },
            kDeadlineMs);
    }
    ~StartPageServer() {
        process_.kill();
        process_.waitForFinished();
    }
    quint16 port() const { return port_; }
    QString url(const QString& path = QStringLiteral("/")) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
    }
    int requests(const QString& path) {
        readLines();
        return int(requests_.count(QStringLiteral("GET ") + path));
    }

private:
    void readLines() {
        while (process_.canReadLine()) {
            const QString line = QString::fromUtf8(process_.readLine()).trimmed();
            if (line.startsWith(QLatin1String("port ")))
                port_ = quint16(line.mid(5).toUInt());
            else
                requests_ << line;
        }
    }
    QProcess process_;
    quint16 port_ = 0;
    QStringList requests_;
};

class WebViewTest : public ::testing::Test {
protected:
    void TearDown() override { CExplorer1::SetModuleFoldersForTesting({}); }
    quen::testing::TempInstallDir install_;
};

TEST_F(WebViewTest, LoadsTheStartPageOnceAfterTheFirstPaintWhileHidden) {
    StartPageServer server;
    ASSERT_NE(server.port(), 0);
    const bool loadedBefore = WebViewModuleLoaded();
    LauncherWindow window;

    window.view->Navigate(server.url());
    window.view->Navigate(server.url(QStringLiteral("/second-navigation")));
    EXPECT_EQ(window.view->engineState(), State::Waiting);
    if (!loadedBefore) {
        // Asked for during the window's initialisation, started only after
        // its first paint.
        EXPECT_FALSE(WebViewModuleLoaded());
        EXPECT_FALSE(WebEngineLoaded());
    }

    window.open();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return server.requests(QStringLiteral("/after-start-page.png")) > 0; }, kDeadlineMs))
        << "the start page was not loaded";
    EXPECT_EQ(server.requests(QStringLiteral("/")), 1);
    EXPECT_EQ(server.requests(QStringLiteral("/second-navigation")), 0);
    EXPECT_EQ(window.view->engineState(), State::Loading);
    EXPECT_TRUE(WebViewModuleLoaded());

    // Control 1010 keeps its place and is never shown.
    EXPECT_FALSE(window.view->isVisible());
    EXPECT_EQ(window.view->geometry(), QRect(400, 255, 390, 160));
    // The page has no window of its own and the launcher window paints on raster.
    ASSERT_NE(window.dialog.windowHandle(), nullptr);
    EXPECT_EQ(window.dialog.windowHandle()->surfaceType(), QSurface::RasterSurface);
    for (QWindow* w : QGuiApplication::allWindows())
        EXPECT_EQ(w->surfaceType(), QSurface::RasterSurface) << w->objectName().toStdString();
    EXPECT_EQ(QGuiApplication::topLevelWindows().size(), 1);

    window.expectResponsive();
}

TEST_F(WebViewTest, StartsAfterTheFirstFrameAlsoUnderAnOpaqueSkin) {
    StartPageServer server;
    ASSERT_NE(server.port(), 0);
    LauncherWindow window(/*opaqueSkin=*/true);
    window.view->Navigate(server.url());
    window.open();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return server.requests(QStringLiteral("/after-start-page.png")) > 0; }, kDeadlineMs))
        << "the start page was not loaded";
    EXPECT_EQ(server.requests(QStringLiteral("/")), 1);
    EXPECT_FALSE(window.view->isVisible());
    window.expectResponsive();
}

// Without network the launcher goes on as with it: the page is started, fails
// or waits on its own, and the window neither hangs nor notices; closing the
// window while the page still loads ends cleanly.
TEST_F(WebViewTest, NoNetworkChangesNothingInTheWindow) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    closed.close();

    const QString pages[] = {
        QStringLiteral("http://127.0.0.1:%1/").arg(closedPort),
        QStringLiteral("http://quen-start-page.invalid/"),
    };
    for (const QString& page : pages) {
        SCOPED_TRACE(page.toStdString());
        LauncherWindow window;
        window.view->Navigate(page);
        window.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.view->engineState() != State::Waiting; },
                                    kDeadlineMs));
        EXPECT_EQ(window.view->engineState(), State::Loading);
        EXPECT_FALSE(window.view->isVisible());
        window.expectResponsive();
    }

    // A server that takes the request and never answers.
    StartPageServer silent(StartPageServer::Replies::Stall);
    ASSERT_NE(silent.port(), 0);
    LauncherWindow window;
    window.view->Navigate(silent.url());
    window.open();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return silent.requests(QStringLiteral("/")) > 0; }, kDeadlineMs));
    EXPECT_EQ(window.view->engineState(), State::Loading);
    window.expectResponsive();
    EXPECT_EQ(silent.requests(QStringLiteral("/")), 1);
}

// Nothing to load: the web engine is not even opened.
TEST_F(WebViewTest, EmptyOrNonHttpStartPageLoadsNothing) {
    StartPageServer server;
    ASSERT_NE(server.port(), 0);
    const bool loadedBefore = WebViewModuleLoaded();
    const QString pages[] = {
        QString(),
        QStringLiteral("start page"),
        QStringLiteral("file:///etc/hostname"),
        QStringLiteral("ftp://127.0.0.1:%1/").arg(server.port()),
        QStringLiteral("127.0.0.1:%1").arg(server.port()),
    };
    for (const QString& page : pages) {
        SCOPED_TRACE(page.toStdString());
        LauncherWindow window;
        window.view->Navigate(page);
        window.open();
        QCoreApplication::processEvents();
        EXPECT_EQ(window.view->engineState(), State::Idle);
        window.expectResponsive();
    }
    if (!loadedBefore) {
        EXPECT_FALSE(WebViewModuleLoaded());
    }
    EXPECT_EQ(server.requests(QStringLiteral("/")), 0);
}

// A missing or broken module, or a web engine without its helper program (Qt
// would abort the process): the launcher opens and works without the page.
TEST_F(WebViewTest, WithoutAUsableWebEngineTheLauncherGoesOn) {
    StartPageServer server;
    ASSERT_NE(server.port(), 0);
    const bool loadedBefore = WebViewModuleLoaded();
    install_.write("empty/.keep", "");
    install_.write("broken/libquen_webview.so", "not a shared object");

    const auto expectGoesOn = [&] {
        LauncherWindow window;
        window.view->Navigate(server.url());
        window.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.view->engineState() != State::Waiting; },
                                    kDeadlineMs));
        EXPECT_EQ(window.view->engineState(), State::Unavailable);
        window.expectResponsive();
    };
    for (const char* folder : {"empty", "broken"}) {
        SCOPED_TRACE(folder);
        CExplorer1::SetModuleFoldersForTesting(
            {QString::fromStdString((install_.path() / folder).string())});
        expectGoesOn();
    }
    if (!loadedBefore) {
        EXPECT_FALSE(WebViewModuleLoaded());
    }

    SCOPED_TRACE("no QtWebEngineProcess");
    CExplorer1::SetModuleFoldersForTesting({});
    const QByteArray helper = (install_.path() / "QtWebEngineProcess").string().c_str();
    qputenv("QTWEBENGINEPROCESS_PATH", helper);
    expectGoesOn();
    qunsetenv("QTWEBENGINEPROCESS_PATH");
    EXPECT_EQ(server.requests(QStringLiteral("/")), 0);
}

// Chromium ends the whole process when it is started as root with its sandbox
// on; the launcher never switches the sandbox off, so it goes on without it.
TEST_F(WebViewTest, RootWithTheSandboxOnGoesOnWithoutThePage) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root is refused the sandbox";
    StartPageServer server;
    ASSERT_NE(server.port(), 0);
    const QByteArray savedDisable = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
    const bool hadDisable = qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX");
    const QByteArray savedFlags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray(savedFlags).replace("--no-sandbox", ""));

    LauncherWindow window;
    window.view->Navigate(server.url());
    window.open();
    const bool settled =
        QTest::qWaitFor([&] { return window.view->engineState() != State::Waiting; }, kDeadlineMs);

    if (hadDisable) qputenv("QTWEBENGINE_DISABLE_SANDBOX", savedDisable);
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", savedFlags);
    ASSERT_TRUE(settled);
    EXPECT_EQ(window.view->engineState(), State::Unavailable);
    EXPECT_EQ(server.requests(QStringLiteral("/")), 0);
    window.expectResponsive();
}

#else  // built without the web view

TEST(WebViewWithoutWebEngineTest, NavigateDoesNothing) {
    quen::testing::TempInstallDir install;
    LauncherWindow window;
    window.view->Navigate(QStringLiteral("http://127.0.0.1:9/"));
    window.open();
    QCoreApplication::processEvents();
    EXPECT_EQ(window.view->engineState(), State::Idle);
    EXPECT_FALSE(window.view->isVisible());
    EXPECT_FALSE(WebViewModuleLoaded());
    EXPECT_EQ(window.dialog.windowHandle()->surfaceType(), QSurface::RasterSurface);
    window.expectResponsive();
}

#endif

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
