#include "mavTrayImages.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <cmath>

namespace {

const QColor kBlueTop(0x4c, 0x8d, 0xff);
const QColor kBlueBottom(0x1f, 0x5f, 0xd0);
const QColor kBlueEdge(0x17, 0x4a, 0xa6);
const QColor kAmberTop(0xff, 0xb3, 0x2e);
const QColor kAmberBottom(0xd9, 0x7a, 0x00);
const QColor kAmberEdge(0x9c, 0x56, 0x00);
const QColor kEmpty(0xe4, 0xec, 0xf8);
const QColor kInk(0x16, 0x32, 0x4f);
const QColor kLens(0xff, 0xd5, 0x4a);

int scaled(int px, double fraction) {
    return static_cast<int>(std::lround(px * fraction));
}

// The bubble's body: a rounded square with whole-pixel edges above a tail that points down
// to the left. Every picture is built on it.
struct Bubble {
    explicit Bubble(int px) {
        const int margin = std::max(1, scaled(px, 1.0 / 16));
        // Tall enough that even at 16 pixels ten progress steps are ten different rows.
        body = QRect(margin, margin, px - 2 * margin, scaled(px, 0.8) - margin);
        radius = std::max(2.0, px * 0.19);
        const int tailLeft = scaled(px, 0.25);
        const int tailRight = scaled(px, 0.5);
        tail << QPointF(tailLeft, body.bottom()) << QPointF(tailLeft, px - margin)
             << QPointF(tailRight, body.bottom());
    }
    QPainterPath shape() const {
        QPainterPath path;
        path.addRoundedRect(QRectF(body), radius, radius);
        QPainterPath t;
        t.addPolygon(tail);
        t.closeSubpath();
        return path.united(t);
    }
    QRect body;  // left/top inclusive, as QRect counts; QRectF(body) covers whole pixels
    double radius;
    QPolygonF tail;
};

QLinearGradient fill(const QRect& body, const QColor& top, const QColor& bottom) {
    QLinearGradient g(body.topLeft(), body.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    return g;
}

// A bubble filled with a gradient and drawn with a one-unit edge inside its outline.
void drawBubble(QPainter& p, const Bubble& b, const QBrush& brush, const QColor& edge, int px) {
    const QPainterPath shape = b.shape();
    p.fillPath(shape, edge);
    const double inset = std::max(1, px / 16);
    QPainterPath inner;
    inner.addRoundedRect(QRectF(b.body).adjusted(inset, inset, -inset, -inset),
                         std::max(1.0, b.radius - inset), std::max(1.0, b.radius - inset));
    p.fillPath(inner, brush);
}

// Two lines of "text" in the bubble, whole pixels high and wide.
void drawLines(QPainter& p, const Bubble& b, int px, const QColor& color) {
    const int height = std::max(1, scaled(px, 1.0 / 8));
    const int left = b.body.left() + scaled(px, 3.0 / 16);
    const int top = b.body.top() + scaled(px, 3.0 / 16);
    const int gap = std::max(1, scaled(px, 2.0 / 16));
    p.fillRect(QRect(left, top, scaled(px, 8.0 / 16), height), color);
    p.fillRect(QRect(left, top + height + gap, scaled(px, 5.0 / 16), height), color);
}

// Three dots across the middle of the bubble: the agent is at work.
void drawDots(QPainter& p, const Bubble& b, int px) {
    const int size = std::max(2, scaled(px, 2.0 / 16));
    const int step = std::max(size + 1, scaled(px, 4.0 / 16));
    const int y = b.body.center().y() - size / 2 + (px % 2 ? 0 : 1);
    const int first = b.body.left() + (b.body.width() - 2 * step - size) / 2;
    for (int i = 0; i < 3; ++i) {
        QPainterPath dot;
        dot.addRoundedRect(QRectF(first + i * step, y, size, size), size / 3.0, size / 3.0);
        p.fillPath(dot, Qt::white);
    }
}

// The bubble's body filled from the bottom, `step` tenths of its height (whole rows).
void drawProgress(QPainter& p, const Bubble& b, int px, int step) {
    drawBubble(p, b, kEmpty, kBlueEdge, px);
    const double inset = std::max(1, px / 16);
    const QRectF inside = QRectF(b.body).adjusted(inset, inset, -inset, -inset);
    const int rows = static_cast<int>(inside.height());
    const int filled = static_cast<int>(std::lround(rows * step / double(PROGRESS_ICON_COUNT)));
    QPainterPath inner;
    inner.addRoundedRect(inside, std::max(1.0, b.radius - inset), std::max(1.0, b.radius - inset));
    p.save();
    p.setClipPath(inner);
    p.fillRect(QRectF(inside.left(), inside.bottom() - filled, inside.width(), filled),
               fill(b.body, kBlueTop, kBlueBottom));
    p.restore();
}

// The product's picture: the bubble with a magnifying glass over its lower right corner.
void drawStandard(QPainter& p, const Bubble& b, int px) {
    drawBubble(p, b, fill(b.body, kBlueTop, kBlueBottom), kBlueEdge, px);
    drawLines(p, b, px, Qt::white);
    const double r = px * 0.2;
    const QPointF centre(px * 0.66, px * 0.62);
    const double ring = std::max(1.0, px / 12.0);
    p.setPen(QPen(kInk, std::max(1.5, px / 8.0), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre + QPointF(r * 0.7, r * 0.7), QPointF(px - px / 16.0 - 1, px - px / 16.0 - 1));
    p.setPen(QPen(kInk, ring));
    p.setBrush(kLens);
    p.drawEllipse(centre, r, r);
}

}  // namespace

const std::vector<int>& TrayImageSizes() {
    static const std::vector<int> sizes = {16, 20, 22, 24, 32, 40, 44, 48, 64, 96};
    return sizes;
}

QImage DrawTrayImage(int index, int px) {
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const Bubble bubble(px);
    if (index == 0) {
        drawBubble(p, bubble, fill(bubble.body, kBlueTop, kBlueBottom), kBlueEdge, px);
        drawLines(p, bubble, px, Qt::white);
    } else if (index == 1) {
        drawBubble(p, bubble, fill(bubble.body, kAmberTop, kAmberBottom), kAmberEdge, px);
        drawDots(p, bubble, px);
    } else if (index >= 2 && index < TRAY_IMAGE_COUNT) {
        drawProgress(p, bubble, px, index - 1);
    } else {
        drawStandard(p, bubble, px);
    }
    return image;
}

QIcon TrayImage(int index) {
    QIcon icon;
    for (int px : TrayImageSizes())
        icon.addPixmap(QPixmap::fromImage(DrawTrayImage(index, px)));
    return icon;
}
