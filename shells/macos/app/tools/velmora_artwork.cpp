// Renders the app's own SVG artwork into the bundle's image resources at build time:
//   velmora_artwork png SVG SIZE OUT   one square PNG of SIZE pixels
//   velmora_artwork icns SVG OUT       an icon container of PNG entries from 16 to 512 pixels
// An icon container is the magic "icns" and the file's big-endian length, then entries of a
// four-letter type, the entry's big-endian length (header included) and the PNG bytes.

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>

namespace {

QByteArray renderPng(QSvgRenderer& renderer, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

void appendBigEndian(QByteArray& out, quint32 value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((value >> shift) & 0xff));
}

bool write(const char* path, const QByteArray& bytes) {
  QFile file(QString::fromLocal8Bit(path));
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
  if (!((mode == "png" && argc == 5) || (mode == "icns" && argc == 4))) {
    std::fprintf(stderr, "usage: velmora_artwork png SVG SIZE OUT | icns SVG OUT\n");
    return 2;
  }
  // Artwork with text needs the font database, hence an application; no display is used.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[2]));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "velmora_artwork: cannot read %s\n", argv[2]);
    return 1;
  }
  QByteArray out;
  if (mode == "png") {
    const int size = std::atoi(argv[3]);
    if (size <= 0) return 2;
    out = renderPng(renderer, size);
  } else {
    const std::pair<const char*, int> entries[] = {{"icp4", 16},  {"icp5", 32},  {"icp6", 64},
                                                   {"ic07", 128}, {"ic08", 256}, {"ic09", 512}};
    QByteArray body;
    for (const auto& [type, size] : entries) {
      const QByteArray png = renderPng(renderer, size);
      body.append(type, 4);
      appendBigEndian(body, static_cast<quint32>(png.size() + 8));
      body.append(png);
    }
    out.append("icns", 4);
    appendBigEndian(out, static_cast<quint32>(body.size() + 8));
    out.append(body);
  }
  if (!write(argv[argc - 1], out)) {
    std::fprintf(stderr, "velmora_artwork: cannot write %s\n", argv[argc - 1]);
    return 1;
  }
  return 0;
}
