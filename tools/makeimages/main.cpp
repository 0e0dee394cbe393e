// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers

// Draws the updater's images: the window icon "application.ico" (ten sizes,
// 16 to 256 pixels) and the 48 x 48 logo "corvane_logo.png". Each size is drawn
// from the shapes, not scaled, so small icons stay crisp. With --banner it
// draws a 468 x 60 advertising banner instead, for the screenshots and demos.
//
//   makeimages OUTDIR
//   makeimages --banner FILE.png

#include <QBuffer>
#include <QByteArray>
#include <QFont>
#include <QGuiApplication>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QList>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtEndian>

#include <cmath>
#include <cstdio>

namespace {

// A disc in the product's blue with a white circular arrow: the client, renewed.
QImage drawLogo(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);

    QRadialGradient disc(QPointF(24, 20), 44);
    disc.setColorAt(0.0, QColor(0x4f, 0xb3, 0xf0));
    disc.setColorAt(0.6, QColor(0x1c, 0x6f, 0xc4));
    disc.setColorAt(1.0, QColor(0x0d, 0x3d, 0x7a));
    p.setPen(QPen(QColor(0x0a, 0x2e, 0x5c), 1.5));
    p.setBrush(disc);
    p.drawEllipse(QPointF(32, 32), 30, 30);

    // Highlight on the upper half.
    QLinearGradient gloss(QPointF(0, 4), QPointF(0, 34));
    gloss.setColorAt(0.0, QColor(255, 255, 255, 110));
    gloss.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(gloss);
    p.drawEllipse(QPointF(32, 22), 24, 17);

    // The arrow: an open ring from 100 to 390 degrees, head at its end.
    const qreal r = 17;
    QPen ring(Qt::white, 7.5, Qt::SolidLine, Qt::FlatCap);
    p.setPen(ring);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(32 - r, 32 - r, 2 * r, 2 * r), 100 * 16, 280 * 16);
    const qreal end = (100.0 + 280.0) * M_PI / 180.0;
    const QPointF tip(32 + r * std::cos(end), 32 - r * std::sin(end));
    // Tangent direction of the arc's end (counter-clockwise on screen).
    const QPointF dir(-std::sin(end), -std::cos(end));
    const QPointF normal(dir.y(), -dir.x());
    QPainterPath head;
    head.moveTo(tip + dir * 9.0);
    head.lineTo(tip + normal * 8.5);
    head.lineTo(tip - normal * 8.5);
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(head);
    p.end();
    return image;
}

// An icon directory entry's image: a 32-bit DIB with its AND mask, as every
// reader understands; the large ones as PNG, which keeps the file small.
QByteArray iconImage(const QImage& image)
{
    if (image.width() >= 64) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return png;
    }
    const int w = image.width();
    const int h = image.height();
    QByteArray dib;
    auto put32 = [&dib](quint32 v) { v = qToLittleEndian(v); dib.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&dib](quint16 v) { v = qToLittleEndian(v); dib.append(reinterpret_cast<const char*>(&v), 2); };
    put32(40);
    put32(quint32(w));
    put32(quint32(2 * h)); // colour rows and mask rows
    put16(1);
    put16(32);
    put32(0);
    put32(0);
    put32(0);
    put32(0);
    put32(0);
    put32(0);
    for (int y = h - 1; y >= 0; --y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            put32(line[x]); // ARGB32 in memory is B, G, R, A
    }
    const int maskStride = ((w + 31) / 32) * 4;
    for (int y = h - 1; y >= 0; --y) {
        QByteArray row(maskStride, '\0');
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            if (qAlpha(line[x]) == 0)
                row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        dib.append(row);
    }
    return dib;
}

QByteArray iconFile(const QList<int>& sizes)
{
    QList<QByteArray> images;
    for (int size : sizes)
        images.append(iconImage(drawLogo(size)));
    QByteArray out;
    auto put32 = [&out](quint32 v) { v = qToLittleEndian(v); out.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&out](quint16 v) { v = qToLittleEndian(v); out.append(reinterpret_cast<const char*>(&v), 2); };
    put16(0);
    put16(1); // icon
    put16(quint16(sizes.size()));
    quint32 offset = 6 + 16 * quint32(sizes.size());
    for (int i = 0; i < sizes.size(); ++i) {
        const int size = sizes.at(i);
        out.append(char(size >= 256 ? 0 : size));
        out.append(char(size >= 256 ? 0 : size));
        out.append(char(0)); // no palette
        out.append(char(0));
        put16(1);
        put16(32);
        put32(quint32(images.at(i).size()));
        put32(offset);
        offset += quint32(images.at(i).size());
    }
    for (const QByteArray& image : images)
        out.append(image);
    return out;
}

QImage drawBanner()
{
    QImage image(468, 60, QImage::Format_ARGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(QPointF(0, 0), QPointF(468, 60));
    background.setColorAt(0.0, QColor(0x0d, 0x3d, 0x7a));
    background.setColorAt(1.0, QColor(0x1c, 0x9f, 0xd4));
    p.fillRect(image.rect(), background);
    p.drawImage(QPointF(8, 6), drawLogo(48));
    QFont title = p.font();
    title.setPixelSize(20);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(66, 6, 396, 26), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Corvane 3.1 is here"));
    QFont line = title;
    line.setPixelSize(13);
    line.setBold(false);
    p.setFont(line);
    p.setPen(QColor(0xdd, 0xee, 0xff));
    p.drawText(QRectF(66, 32, 396, 22), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Faster sync, a cleaner look - see what is new"));
    p.end();
    return image;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        std::fprintf(stderr, "makeimages: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("--banner"))
        return drawBanner().save(args.at(2), "PNG") ? 0 : 1;
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: makeimages OUTDIR | makeimages --banner FILE.png\n");
        return 2;
    }
    const QString dir = args.at(1);

    QByteArray logo;
    QBuffer buffer(&logo);
    buffer.open(QIODevice::WriteOnly);
    if (!drawLogo(48).save(&buffer, "PNG"))
        return 1;
    const QList<int> sizes{ 16, 20, 24, 32, 40, 48, 64, 96, 128, 256 };
    if (!writeFile(dir + "/corvane_logo.png", logo) || !writeFile(dir + "/application.ico", iconFile(sizes)))
        return 1;
    return 0;
}
