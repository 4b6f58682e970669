// plovik-screenshots icons FILE        the twelve tray images and the standard one, at the
//                                      common panel sizes, on a light and a dark panel
// plovik-screenshots grab FILE X Y W H  that part of the X screen the program runs on
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstring>

#include "mavTrayImages.h"

namespace {

constexpr int kImages = TRAY_IMAGE_COUNT + 1;  // the set and the standard picture
constexpr int kGap = 12;

int drawIcons(const char* file) {
    const int sizes[] = {16, 22, 32, 48};
    const int magnified = 4;  // the 16-pixel row again, each pixel a square of 4
    int height = kGap;
    for (int s : sizes)
        height += s + kGap;
    height += 16 * magnified + kGap;
    const int cell = 16 * magnified + kGap;
    const int width = kImages * cell + kGap;
    QImage sheet(width, 2 * height, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&sheet);
    const QColor panels[] = {QColor(0xf2, 0xf2, 0xf2), QColor(0x2b, 0x2b, 0x2b)};
    for (int panel = 0; panel < 2; ++panel) {
        const int top = panel * height;
        p.fillRect(0, top, width, height, panels[panel]);
        int y = top + kGap;
        for (int s : sizes) {
            for (int i = 0; i < kImages; ++i)
                p.drawImage(kGap + i * cell, y, DrawTrayImage(i, s));
            y += s + kGap;
        }
        for (int i = 0; i < kImages; ++i)
            p.drawImage(kGap + i * cell, y,
                        DrawTrayImage(i, 16).scaled(16 * magnified, 16 * magnified));
    }
    p.end();
    return sheet.save(file) ? 0 : 1;
}

int grab(const char* file, int x, int y, int w, int h) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 1;
    return screen->grabWindow(0, x, y, w, h).save(file) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "icons") == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv);
        return drawIcons(argv[2]);
    }
    if (argc == 7 && std::strcmp(argv[1], "grab") == 0) {
        QGuiApplication app(argc, argv);
        return grab(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                    std::atoi(argv[6]));
    }
    std::fprintf(stderr, "usage: %s icons FILE | grab FILE X Y W H\n", argv[0]);
    return 2;
}
