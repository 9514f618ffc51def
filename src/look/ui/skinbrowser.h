// TSkinBrowser: a read-only HTML view for pages built from the skin's templates. Pictures
// come only from the skin ("*skin" + name); nothing is read from files or the network, and
// links are left to the owner (anchorClicked).
#pragma once

#include <QTextBrowser>

#include "look/skin.h"

namespace quillet::look {

class TSkinBrowser : public QTextBrowser {
 public:
  explicit TSkinBrowser(TSkinManager& skins, QWidget* parent = nullptr);
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  TSkinManager& skins_;
};

}  // namespace quillet::look
