/*
 * Re-encodes pictures with Qt. ToJpeg decodes any format Qt reads, sizes it with ScaledSize
 * against the side limit, and paints it over white into an RGB32 image before saving it as JPEG at
 * quality 90. FillStandardEmoticons turns the skin's smiley pictures into PNG bytes and hands them
 * to the emoticon table in one SetStandard call.
 */
#include "chat/ui/qtpictures.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include "look/skin.h"

namespace quillet::chat {

std::optional<std::string> TQtPictureCodec::ToJpeg(std::string_view picture, int max_side) {
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(picture.data()), int(picture.size())))
    return std::nullopt;
  int w, h;
  ScaledSize(image.width(), image.height(), max_side, w, h);
  QImage flat(w, h, QImage::Format_RGB32);
  flat.fill(Qt::white);
  {
    QPainter p(&flat);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(0, 0, w, h), image);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!flat.save(&buffer, "JPG", 90)) return std::nullopt;
  return std::string(bytes.constData(), size_t(bytes.size()));
}

bool FillStandardEmoticons(TEmoticonTable& table, const look::TSkinData& skin) {
  // A table that already has a standard set is left alone and reported as not filled.
  if (table.StandardCount() > 0) return false;
  std::vector<TStandardEmoticon> list;
  for (const look::TSmiley& smiley : skin.SmileyList()) {
    const QImage* picture = skin.FindPicture(smiley.name);
    if (picture == nullptr || picture->isNull()) continue;
    QImage image = *picture;
    // For example, a 48x48 picture with device pixel ratio 2 comes out as 24x24.
    const QSize size = image.deviceIndependentSize().toSize();
    if (size != image.size()) {
      image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A smiley that fails to encode is skipped, and the rest still go in.
    if (!image.save(&buffer, "PNG")) continue;
    list.push_back(
        {smiley.name, smiley.codes, std::string(bytes.constData(), size_t(bytes.size()))});
  }
  table.SetStandard(list);
  return table.StandardCount() > 0;
}

}  // namespace quillet::chat
