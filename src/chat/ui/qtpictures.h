// Picture decoding and re-encoding for added emoticons, with Qt's image readers.
#pragma once

#include "chat/emoticons.h"

namespace quillet::chat {

class TQtPictureCodec : public IPictureCodec {
 public:
  // Transparent parts come out white: JPEG has no alpha.
  std::optional<std::string> ToJpeg(std::string_view picture, int max_side) override;
};

}  // namespace quillet::chat
