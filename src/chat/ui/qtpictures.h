// Picture decoding and re-encoding for added emoticons, with Qt's image readers.
#pragma once

#include "chat/emoticons.h"

namespace quillet::look {
class TSkinData;
}

namespace quillet::chat {

class TQtPictureCodec : public IPictureCodec {
 public:
  // Transparent parts come out white: JPEG has no alpha.
  std::optional<std::string> ToJpeg(std::string_view picture, int max_side) override;
};

// Gives the table the skin's standard set when it has none yet: the smileys whose picture
// the skin has, in the list's order, each stored as PNG at its size in pixels (a HiDPI skin's
// picture is scaled down, so conversation views keep their sizes). True when it filled.
bool FillStandardEmoticons(TEmoticonTable& table, const look::TSkinData& skin);

}  // namespace quillet::chat
