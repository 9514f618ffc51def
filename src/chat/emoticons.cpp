#include "chat/emoticons.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "chat/htmltext.h"
#include "platform/crypto.h"
#include "xml/xmlobject.h"

namespace quillet::chat {

namespace {

constexpr std::string_view kIconDef = "icondef.xml";
constexpr size_t kMaxIconDefFile = 1 << 20;

std::optional<std::string> ReadFileBounded(const std::filesystem::path& path, size_t max) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string data(max + 1, '\0');
  f.read(data.data(), std::streamsize(data.size()));
  data.resize(size_t(f.gcount()));
  if (data.size() > max || f.bad()) return std::nullopt;
  return data;
}

// Whole or nothing: a temporary file beside the target, renamed over it.
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(data.data(), std::streamsize(data.size()));
    f.flush();
    if (!f) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  return !ec;
}

size_t CodesLength(const std::vector<std::string>& codes) {
  size_t n = 0;
  for (const auto& c : codes) n += c.size() + 1;
  return n;
}

// The tolerant scanner of icondef.xml: element names compared without regard to case,
// anything it does not know passed over.
struct IconDefScanner {
  std::string_view text;
  size_t pos = 0;

  // The next tag's name (lower-cased, with a leading '/' for an end tag); empty at the end.
  std::string NextTag() {
    for (;;) {
      const size_t lt = text.find('<', pos);
      if (lt == std::string_view::npos) return {};
      const size_t gt = text.find('>', lt);
      if (gt == std::string_view::npos) return {};
      pos = gt + 1;
      std::string_view inner = text.substr(lt + 1, gt - lt - 1);
      const size_t end = inner.find_first_of(" \t\r\n/", inner.starts_with('/') ? 1 : 0);
      std::string name(inner.substr(0, end));
      if (name.empty() || name[0] == '?' || name[0] == '!') continue;
      for (char& c : name) c = char(std::tolower(uint8_t(c)));
      return name;
    }
  }
  // The text up to the next '<', entities decoded where they are known.
  std::string Content() {
    const size_t lt = text.find('<', pos);
    std::string_view raw = text.substr(pos, lt == std::string_view::npos ? lt : lt - pos);
    return DecodeText(raw);
  }
};

}  // namespace

std::string_view ErrorKey(TEmoticonError error) {
  switch (error) {
    case TEmoticonError::None:
      return {};
    case TEmoticonError::NoPicture:
      return "nopic";
    case TEmoticonError::EmptyCode:
      return "emptycombination";
    case TEmoticonError::CodeInUse:
      return "combinationexists";
    case TEmoticonError::PictureInUse:
      return "smileyexists";
    case TEmoticonError::WriteFailed:
      return "writeerror";
  }
  return {};
}

bool IsPlainFileName(std::string_view name, size_t max) {
  if (name.empty() || name.size() > max || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || uint8_t(c) < 0x20 || c == 0x7F;
  });
}

bool DescribePicture(std::string bytes, TEmoticon& e) {
  const std::optional<TPictureInfo> info = ReadPictureInfo(bytes);
  if (!info) return false;
  e.Type = info->Type;
  e.Width = info->Width;
  e.Height = info->Height;
  e.Animated = info->Animated;
  e.Hash = platform::Sha1Hex(bytes);
  e.Image = std::move(bytes);
  return true;
}

void TEmoticonTable::SetStandard(const std::vector<TStandardEmoticon>& list) {
  std::vector<TEmoticon> entries;
  for (const auto& s : list) {
    TEmoticon e;
    for (const auto& code : s.Codes) {
      if (!code.empty() && CodesLength(e.Codes) + code.size() + 1 <= kMaxCodesLength)
        e.Codes.push_back(code);
    }
    if (e.Codes.empty() || !DescribePicture(s.Picture, e)) continue;
    e.FileName = s.Name.substr(0, kMaxFileName);
    entries.push_back(std::move(e));
  }
  const size_t count = entries.size();
  entries.insert(entries.end(), std::make_move_iterator(entries_.begin() + long(standard_count_)),
                 std::make_move_iterator(entries_.end()));
  entries_ = std::move(entries);
  standard_count_ = count;
}

void TEmoticonTable::LoadCustom(const std::string& emo_dir) {
  entries_.resize(standard_count_);
  emo_dir_ = emo_dir;
  if (emo_dir_.empty()) return;
  const std::filesystem::path dir(emo_dir_);
  const auto text = ReadFileBounded(dir / kIconDef, kMaxIconDefFile);
  if (!text) return;
  IconDefScanner scan{*text};
  std::optional<TEmoticon> entry;
  for (std::string tag = scan.NextTag(); !tag.empty(); tag = scan.NextTag()) {
    if (tag == "icon") {
      entry.emplace();
    } else if (tag == "text" && entry) {
      std::string code = scan.Content();
      if (!code.empty() && CodesLength(entry->Codes) + code.size() + 1 <= kMaxCodesLength)
        entry->Codes.push_back(std::move(code));
    } else if (tag == "object" && entry) {
      entry->FileName = scan.Content();
    } else if (tag == "/icon" && entry) {
      TEmoticon e = std::move(*entry);
      entry.reset();
      // Only a name inside the folder: the file is the user's, its contents need not be.
      if (e.Codes.empty() || !IsPlainFileName(e.FileName, kMaxFileName)) continue;
      auto bytes = ReadFileBounded(dir / e.FileName, kMaxPictureFile);
      if (bytes && DescribePicture(std::move(*bytes), e)) entries_.push_back(std::move(e));
    }
  }
}

bool TEmoticonTable::SaveCustom() const {
  if (emo_dir_.empty()) return false;
  std::string out = "<icondef>\n<meta>\n<name>Autogenerated file,do not edit</name>\n</meta>\n";
  for (size_t i = standard_count_; i < entries_.size(); ++i) {
    const TEmoticon& e = entries_[i];
    out += "<icon>\n<text>" + xml::EscapeXML(e.Codes.front()) + "</text>\n";
    out += "<object mime=\"image/" + std::string(PictureTypeName(e.Type)) + "\">" +
           xml::EscapeXML(e.FileName) + "</object>\n</icon>\n";
  }
  out += "</icondef>\n";
  return WriteFileAtomic(std::filesystem::path(emo_dir_) / kIconDef, out);
}

namespace {

bool ForbiddenInCode(char c) {
  return uint8_t(c) <= 0x20 || c == 0x7F || c == '<' || c == '>';
}

}  // namespace

std::string FilterCodeInput(std::string_view typed) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < typed.size(); ++i) {
    const char c = typed[i];
    if (ForbiddenInCode(c)) continue;
    const bool starts = (uint8_t(c) & 0xC0) != 0x80;
    if (starts && ++chars > TEmoticonTable::kMaxCustomCode) break;
    out += c;
  }
  return out;
}

void InsertCode(std::string& text, size_t& caret, std::string_view code) {
  caret = std::min(caret, text.size());
  while (caret > 0 && caret < text.size() && (uint8_t(text[caret]) & 0xC0) == 0x80) --caret;
  text.insert(caret, code);
  caret += code.size();
}

TEmoticonError TEmoticonTable::Check(std::string_view picture, std::string_view code,
                                     std::optional<size_t> editing) const {
  if (picture.empty()) return TEmoticonError::NoPicture;
  if (code.empty() || (code.front() == '<' && code.back() == '>')) return TEmoticonError::EmptyCode;
  // What the dialog's field lets through: at most 7 characters, no blank, control
  // character, '<' or '>'.
  size_t chars = 0;
  for (char c : code) {
    if (ForbiddenInCode(c)) return TEmoticonError::EmptyCode;
    if ((uint8_t(c) & 0xC0) != 0x80) ++chars;
  }
  if (chars > kMaxCustomCode) return TEmoticonError::EmptyCode;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (editing && *editing == i) continue;
    const auto& codes = entries_[i].Codes;
    if (std::find(codes.begin(), codes.end(), code) != codes.end())
      return TEmoticonError::CodeInUse;
  }
  return TEmoticonError::None;
}

TEmoticonError TEmoticonTable::Store(std::string_view picture, std::string_view code,
                                     IPictureCodec& codec, TEmoticon& e) const {
  const TPictureType type = PictureTypeOf(picture);
  if (type == TPictureType::None || picture.size() > kMaxPictureFile)
    return TEmoticonError::NoPicture;
  const std::optional<TPictureInfo> info = ReadPictureInfo(picture);
  std::string stored;
  if (info && info->Animated) {
    if (picture.size() > kMaxKeptPicture) return TEmoticonError::NoPicture;
    stored.assign(picture);
  } else {
    std::optional<std::string> jpeg = codec.ToJpeg(picture, kEmoticonSide);
    if (!jpeg) return TEmoticonError::NoPicture;
    stored = std::move(*jpeg);
  }
  if (!DescribePicture(std::move(stored), e)) return TEmoticonError::NoPicture;
  e.Codes = {std::string(code)};
  e.FileName = e.Hash;
  return TEmoticonError::None;
}

TEmoticonError TEmoticonTable::AddCustom(std::string_view picture, std::string_view code,
                                         IPictureCodec& codec) {
  if (TEmoticonError err = Check(picture, code); err != TEmoticonError::None) return err;
  if (emo_dir_.empty()) return TEmoticonError::WriteFailed;
  TEmoticon e;
  if (TEmoticonError err = Store(picture, code, codec, e); err != TEmoticonError::None) return err;
  if (FindHash(e.Hash)) return TEmoticonError::PictureInUse;
  // The folder of a new user does not exist before the first custom emoticon.
  std::error_code ec;
  std::filesystem::create_directories(emo_dir_, ec);
  const std::filesystem::path file = std::filesystem::path(emo_dir_) / e.FileName;
  if (!WriteFileAtomic(file, e.Image)) return TEmoticonError::WriteFailed;
  entries_.push_back(std::move(e));
  if (!SaveCustom()) {
    entries_.pop_back();  // the picture file may stay: it is named by its contents
    return TEmoticonError::WriteFailed;
  }
  return TEmoticonError::None;
}

TEmoticonError TEmoticonTable::EditCode(size_t index, std::string_view code) {
  if (!IsCustom(index)) return TEmoticonError::NoPicture;
  const TEmoticon& current = entries_[index];
  if (TEmoticonError err = Check(current.Image, code, index); err != TEmoticonError::None)
    return err;
  std::vector<std::string> old = {std::string(code)};
  entries_[index].Codes.swap(old);
  if (!SaveCustom()) {
    entries_[index].Codes.swap(old);
    return TEmoticonError::WriteFailed;
  }
  return TEmoticonError::None;
}

TEmoticonError TEmoticonTable::EditPicture(size_t index, std::string_view picture,
                                           std::string_view code, IPictureCodec& codec) {
  if (!IsCustom(index)) return TEmoticonError::NoPicture;
  if (TEmoticonError err = Check(picture, code, index); err != TEmoticonError::None) return err;
  TEmoticon removed = std::move(entries_[index]);
  entries_.erase(entries_.begin() + long(index));
  const TEmoticonError err = AddCustom(picture, code, codec);
  if (err != TEmoticonError::None)
    entries_.insert(entries_.begin() + long(index), std::move(removed));
  return err;
}

bool TEmoticonTable::Delete(size_t index) {
  if (!IsCustom(index)) return false;
  TEmoticon removed = std::move(entries_[index]);
  entries_.erase(entries_.begin() + long(index));
  if (SaveCustom()) return true;
  entries_.insert(entries_.begin() + long(index), std::move(removed));
  return false;
}

const TEmoticon* TEmoticonTable::StandardImage(std::string_view code) const {
  for (size_t i = 0; i < standard_count_; ++i) {
    if (entries_[i].Codes.front() == code) return &entries_[i];
  }
  return nullptr;
}

const TEmoticon* TEmoticonTable::FindHash(std::string_view hash) const {
  for (size_t i = standard_count_; i < entries_.size(); ++i) {
    if (entries_[i].Hash == hash) return &entries_[i];
  }
  return nullptr;
}

}  // namespace quillet::chat
