// The emoticon table: the skin's standard set first, then the user's own custom emoticons,
// which live as picture files named by their hash beside an "icondef.xml" in the custom
// folder. The picker window and the add/edit dialog call these rules; conversation views
// and the name painter read the table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/pictures.h"

namespace quillet::chat {

struct TEmoticon {
  std::vector<std::string> Codes;  // at least one; the first is what the picker inserts
  std::string Hash;                // SHA-1 of Image, 40 lower-case hexadecimal digits
  std::string FileName;            // custom entries: the hash
  std::string Image;               // the picture bytes
  TPictureType Type = TPictureType::None;
  int Width = 0, Height = 0;
  bool Animated = false;
};

// One line of the skin's smiley list, as the skin hands it over.
struct TStandardEmoticon {
  std::string Name;
  std::vector<std::string> Codes;
  std::string Picture;  // the rendered picture's bytes (any type PictureTypeOf knows)
};

// Decoding and re-encoding of an added picture; the program's is Qt's (chat/ui).
class IPictureCodec {
 public:
  virtual ~IPictureCodec() = default;
  // The picture decoded, scaled down (one factor for both sides, rounded) when a side
  // exceeds `max_side` so that the larger side is `max_side`, and encoded as JPEG. None
  // when it cannot be decoded.
  virtual std::optional<std::string> ToJpeg(std::string_view picture, int max_side) = 0;
};

// Why an add or edit was refused. Each maps to the language key of its warning.
enum class TEmoticonError {
  None,
  NoPicture,     // "nopic": empty, of no known type, undecodable or too large
  EmptyCode,     // "emptycombination": empty, "<...>", too long or with forbidden characters
  CodeInUse,     // "combinationexists": another entry has this code
  PictureInUse,  // "smileyexists": another custom entry has this very picture
  WriteFailed,   // "writeerror": the picture or icondef.xml could not be written
};
std::string_view ErrorKey(TEmoticonError error);

class TEmoticonTable {
 public:
  // Codes of one entry, each counted with its terminator, fit in this many characters.
  static constexpr size_t kMaxCodesLength = 32;
  static constexpr size_t kMaxFileName = 64;
  // What the add dialog's code field takes.
  static constexpr size_t kMaxCustomCode = 7;
  // Local picture files read for the table; larger ones are skipped.
  static constexpr size_t kMaxPictureFile = 1 << 20;
  // An animated GIF is kept as it is: no larger than what peers may fetch of it.
  static constexpr size_t kMaxKeptPicture = 100000;

  // Replaces the standard entries, in the list's order; lines without a code or with a
  // picture of no known type are skipped.
  void SetStandard(const std::vector<TStandardEmoticon>& list);
  // Reads the custom entries from `emo_dir` + "icondef.xml" (dropping those whose file is
  // missing or no picture) and remembers the folder for saving.
  void LoadCustom(const std::string& emo_dir);
  // Writes "icondef.xml" for the custom entries (through a temporary file, so a failed
  // write leaves the old one).
  bool SaveCustom() const;

  const std::vector<TEmoticon>& Entries() const { return entries_; }
  size_t StandardCount() const { return standard_count_; }
  size_t CustomCount() const { return entries_.size() - standard_count_; }
  const std::string& EmoDir() const { return emo_dir_; }

  // The dialog's rules for a code and a picture; `editing` is the entry being edited (its
  // own code does not count as in use), none when adding.
  TEmoticonError Check(std::string_view picture, std::string_view code,
                       std::optional<size_t> editing = std::nullopt) const;
  // Adds a custom entry: the picture stored (animated GIF as it is, others as JPEG no larger
  // than 60 pixels a side) as EmoDir + its hash, then icondef.xml rewritten. On failure the
  // table is unchanged.
  TEmoticonError AddCustom(std::string_view picture, std::string_view code, IPictureCodec& codec);
  // Editing only the code: replaces the entry's codes and rewrites icondef.xml.
  TEmoticonError EditCode(size_t index, std::string_view code);
  // Editing with a new picture: the entry goes and a new one is added at the end.
  TEmoticonError EditPicture(size_t index, std::string_view picture, std::string_view code,
                             IPictureCodec& codec);
  // Removes a custom entry and rewrites icondef.xml; the picture file stays.
  bool Delete(size_t index);

  // The picture of the first entry whose first code equals `code`, among the standard ones.
  const TEmoticon* StandardImage(std::string_view code) const;
  // The custom entry with this hash, or none.
  const TEmoticon* FindHash(std::string_view hash) const;

 private:
  bool IsCustom(size_t index) const { return index >= standard_count_ && index < entries_.size(); }
  TEmoticonError Store(std::string_view picture, std::string_view code, IPictureCodec& codec,
                       TEmoticon& entry) const;

  std::vector<TEmoticon> entries_;
  size_t standard_count_ = 0;
  std::string emo_dir_;
};

// What the add dialog's code field keeps of what is typed or pasted: no blank, control
// character, "<" or ">", and at most kMaxCustomCode characters.
std::string FilterCodeInput(std::string_view typed);
// The picker's click: `code` inserted into `text` at `caret` (a byte offset, moved back to
// the start of its character and kept inside the text); `caret` ends after the code.
void InsertCode(std::string& text, size_t& caret, std::string_view code);

// Fills hash, type, size and animation from the bytes; false when they are no picture.
bool DescribePicture(std::string bytes, TEmoticon& entry);
// A file name that stays inside its folder: no separators, not "." or "..", no control
// characters, at most `max` bytes.
bool IsPlainFileName(std::string_view name, size_t max);

}  // namespace quillet::chat
