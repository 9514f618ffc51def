#include "look/ui/skinbrowser.h"

namespace quillet::look {

TSkinBrowser::TSkinBrowser(TSkinManager& skins, QWidget* parent)
    : QTextBrowser(parent), skins_(skins) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
}

QVariant TSkinBrowser::loadResource(int type, const QUrl& name) {
  // Logged blocks may carry any address a peer sent: only the skin's pictures load.
  if (type == QTextDocument::ImageResource) {
    if (auto bmp = skins_.SkinImageRequest(name.toString().toStdString())) {
      QImage image = QImage::fromData(
          QByteArray::fromRawData(bmp->data(), static_cast<qsizetype>(bmp->size())));
      image.setDevicePixelRatio(skins_.PictureRatio());
      return image;
    }
  }
  return {};
}

}  // namespace quillet::look
