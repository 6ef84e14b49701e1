// Saves a picture of the whole screen of the display it runs on:
//   screen_grab <file.png>
// Used by the tests to photograph the launcher on a bare X server.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    if (argc != 2) return 2;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 3;
    return screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
