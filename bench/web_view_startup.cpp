// Start-up cost of the hidden web view.
//
// Without arguments: starts itself several times for each variant and prints
// the medians side by side. With --run VARIANT: one start of a launcher-like
// dialog, printing one line of figures.
//
// Variants:
//   none   a window without any web view code (the baseline)
//   empty  the web view with an empty start page
//   page   the web view with a start page on a loopback server
//
// Figures of one start:
//   first_paint_ms   from main() to the end of the window's first paint
//   stall_ms         the longest time the event loop did not run, after the first paint
//   request_ms       from main() to the server's reading of the start page request
//   update_us        one progress update (bar and percentage label), painted and
//                    flushed (median of 200)
//   rss_mb           the launcher's resident memory, after the page has loaded
//   exit_ms          closing: the window and the application destroyed, the web
//                    engine shut down
//   helpers_mb       proportional memory (PSS: shared pages split between the
//                    processes that share them) of the web engine's helper processes

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "web_view.h"

namespace {

QElapsedTimer sinceMain;
QElapsedTimer teardown;

double Ms() { return double(sinceMain.nsecsElapsed()) / 1e6; }

class Dialog : public QDialog {
public:
    double firstPaintMs = -1;

protected:
    void paintEvent(QPaintEvent* event) override {
        QDialog::paintEvent(event);
        if (firstPaintMs < 0) firstPaintMs = Ms();
    }
};

// A "key: N kB" line of /proc/<pid>/<file>.
long ProcKb(const QString& pid, const char* file, const char* key) {
    QFile status(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(file)));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ')[0].toLong();
    return 0;
}

// Proportional memory of every process below `pid`.
long DescendantsKb(const QString& pid) {
    long total = 0;
    for (const QString& task : QDir(QStringLiteral("/proc/%1/task").arg(pid))
                                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(QStringLiteral("/proc/%1/task/%2/children").arg(pid, task));
        if (!children.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& child : children.readAll().split(' ')) {
            if (child.trimmed().isEmpty()) continue;
            const QString childPid = QString::fromLatin1(child.trimmed());
            total += ProcKb(childPid, "smaps_rollup", "Pss:") + DescendantsKb(childPid);
        }
    }
    return total;
}

// One start of the window.
int RunOnce(int argc, char** argv, const QString& variant) {
    QApplication app(argc, argv);

    // A loopback server that answers every request with a small page.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    double requestMs = -1;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                if (!socket->readAll().startsWith("GET / ")) return;
                if (requestMs < 0) requestMs = Ms();
                const QByteArray body = "<!doctype html><title>start</title><p>start page</p>";
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                    "Content-Length: " +
                    QByteArray::number(body.size()) + "\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });

    // The launcher's window: its size, a few controls, control 1010.
    Dialog dialog;
    dialog.setFixedSize(800, 468);
    auto* start = new QPushButton(QStringLiteral("開始"), &dialog);
    start->setGeometry(620, 380, 120, 40);
    auto* status = new QLabel(QStringLiteral("正在連接服務器..."), &dialog);
    status->setGeometry(40, 400, 400, 16);
    auto* percent = new QLabel(QStringLiteral("0%"), &dialog);
    percent->setGeometry(450, 400, 60, 16);
    auto* progress = new QProgressBar(&dialog);
    progress->setGeometry(40, 420, 540, 8);
    progress->setTextVisible(false);
    progress->setRange(0, 1000);
    CExplorer1* view = nullptr;
    if (variant != QLatin1String("none")) {
        view = new CExplorer1(&dialog);
        view->setGeometry(400, 255, 390, 160);
        view->Navigate(variant == QLatin1String("page")
                           ? QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort())
                           : QString());
    }
    dialog.show();

    // The longest gap of a 5 ms timer, after the first paint.
    double stallMs = 0;
    double lastTick = -1;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const double now = Ms();
        if (dialog.firstPaintMs < 0) return;
        stallMs = std::max(stallMs, now - std::max(lastTick, dialog.firstPaintMs));
        lastTick = now;
    });
    ticker.start();

    // Wait for the first paint and, with a page, for its request, then give
    // the engine a moment to finish loading.
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 60000) {
        app.processEvents(QEventLoop::AllEvents, 5);
        const bool painted = dialog.firstPaintMs >= 0;
        const bool requested =
            variant != QLatin1String("page") || requestMs >= 0 ||
            (view && view->engineState() == CExplorer1::EngineState::Unavailable);
        if (painted && requested) break;
    }
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1500) app.processEvents(QEventLoop::AllEvents, 5);
    ticker.stop();

    // A download's progress: one bar update, painted and flushed.
    std::vector<double> updates;
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer one;
        one.start();
        progress->setValue(i * 5);
        percent->setText(QStringLiteral("%1%").arg(i / 2));
        progress->repaint();
        percent->repaint();
        updates.push_back(double(one.nsecsElapsed()) / 1e3);
    }
    std::sort(updates.begin(), updates.end());

    const QString self = QString::number(QCoreApplication::applicationPid());
    std::printf(
        "%s first_paint_ms=%.1f stall_ms=%.1f request_ms=%.1f update_us=%.1f rss_mb=%.1f "
        "helpers_mb=%.1f",
        qPrintable(variant), dialog.firstPaintMs, stallMs, requestMs, updates[updates.size() / 2],
        ProcKb(self, "status", "VmRSS:") / 1024.0, DescendantsKb(self) / 1024.0);
    std::fflush(stdout);
    teardown.start();
    delete view;
    return 0;  // the window, the server and the application go now
}

double Median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Starts this program `runs` times per variant, interleaved, and prints medians.
int Compare(int runs) {
    const QStringList variants{QStringLiteral("none"), QStringLiteral("empty"),
                               QStringLiteral("page")};
    const QStringList keys{QStringLiteral("first_paint_ms"), QStringLiteral("stall_ms"),
                           QStringLiteral("request_ms"),     QStringLiteral("update_us"),
                           QStringLiteral("rss_mb"),         QStringLiteral("helpers_mb"),
                           QStringLiteral("exit_ms")};
    std::map<QString, std::map<QString, std::vector<double>>> figures;
    for (int run = 0; run < runs; ++run) {
        for (const QString& variant : variants) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--run"), variant});
            child.waitForFinished(120000);
            const QStringList words =
                QString::fromUtf8(child.readAllStandardOutput()).trimmed().split(' ');
            for (const QString& word : words) {
                const int eq = word.indexOf('=');
                if (eq > 0) figures[variant][word.left(eq)].push_back(word.mid(eq + 1).toDouble());
            }
        }
    }
    std::printf("platform %s, median of %d starts each\n",
                qPrintable(qEnvironmentVariable("QT_QPA_PLATFORM", "default")), runs);
    std::printf("%-16s %12s %12s %12s\n", "", "no web view", "empty page", "start page");
    for (const QString& key : keys) {
        std::printf("%-16s", qPrintable(key));
        for (const QString& variant : variants)
            std::printf(" %12.1f", Median(figures[variant][key]));
        std::printf("\n");
    }
    const double delay =
        Median(figures["page"]["first_paint_ms"]) - Median(figures["none"]["first_paint_ms"]);
    std::printf("first paint delayed by the web view: %.1f ms (target: at most 50 ms) %s\n", delay,
                delay <= 50 ? "OK" : "OVER");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    sinceMain.start();
    if (argc >= 3 && qstrcmp(argv[1], "--run") == 0) {
        const int rc = RunOnce(argc, argv, QString::fromLatin1(argv[2]));
        std::printf(" exit_ms=%.1f\n", double(teardown.nsecsElapsed()) / 1e6);
        return rc;
    }
    QCoreApplication app(argc, argv);
    const int runs = argc >= 2 ? std::max(1, atoi(argv[1])) : 7;
    return Compare(runs);
}
