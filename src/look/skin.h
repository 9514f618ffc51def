// TSkinData, TSkinManager: every window is painted by one skin object and every piece of
// HTML is built from its templates. The manager holds the active skin and is the only way
// the rest of the program reaches it; with no skin its operations fall back to defaults.
// Pictures are QImages (ARGB, at the skin's device pixel ratio); no widget code here.
#pragma once

#include <QColor>
#include <QFontMetrics>
#include <QImage>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QPainter;

namespace quillet::look {

class ESkinError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A colour as the skin's painters keep it: R + G x 256 + B x 65536.
using TColor = uint32_t;
constexpr TColor RGB(int r, int g, int b) {
  return static_cast<TColor>(r) + static_cast<TColor>(g) * 256 + static_cast<TColor>(b) * 65536;
}
constexpr int GetRValue(TColor c) {
  return static_cast<int>(c & 0xFF);
}
constexpr int GetGValue(TColor c) {
  return static_cast<int>((c >> 8) & 0xFF);
}
constexpr int GetBValue(TColor c) {
  return static_cast<int>((c >> 16) & 0xFF);
}
// The colour for Qt's painting.
inline QColor ToQColor(TColor c) {
  return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}
// "RRGGBB", as the HTML templates want it.
std::string ColorToHex(TColor c);
// The skin picture of a status (show value; 6 is an error presence); null for other values.
const char* StatusIconName(int show);

// The colour schemes by number; the personal `skincolor` index is the number - 1.
enum TColorScheme : int { csOrange = 1, csBlue = 2, csGreen = 3, csSilver = 4 };

// Which pixel rule of a scheme a recoloured picture takes (only green tells them apart).
enum class TRecolor { rcNone, rcPlain, rcTabProgress, rcAvatar };

// One pixel under a scheme's rule. Pure magenta is never changed.
void RecolorPixel(TColorScheme scheme, TRecolor kind, int& r, int& g, int& b);
// Every pixel of a 24- or 32-bit picture; other formats raise "not 24bit bitmap at altercolor".
void AlterColor(QImage& picture, TColorScheme scheme, TRecolor kind);

// A line of the message colour table: msg_header_green=green, with the colour the skin
// found in its picture.
struct TBgColor {
  std::string name;
  std::string display;
  std::string hex;  // RRGGBB, empty when the skin has no picture of that name
};

// A line of the smiley list: the picture name and its text codes, in order.
struct TSmiley {
  std::string name;
  std::vector<std::string> codes;
};

class TSkinData;

// A window the skin paints; adopted and released when skins are swapped.
class TSkinClient {
 public:
  virtual ~TSkinClient() = default;
  virtual void ApplySkin(TSkinData& skin, bool on) = 0;
  virtual void InvalidateSkin() = 0;
};

class TSkinData {
 public:
  // Menu items: the text starts right of a 24-pixel picture gutter.
  static constexpr int kMenuTextLeft = 30;
  static constexpr int kMenuItemHeight = 22;
  // Named pictures of the skin keep their names at most this long in the registry.
  static constexpr size_t kMaxRegisteredName = 64;

  explicit TSkinData(double ratio = 1.0);
  virtual ~TSkinData();
  TSkinData(const TSkinData&) = delete;
  TSkinData& operator=(const TSkinData&) = delete;

  double Ratio() const { return ratio_; }

  // Picture components, by exact name.
  const QImage* FindPicture(std::string_view name) const;
  std::vector<std::string> PictureNames() const;
  // Image lists ("arrows", "menuimages", "icons").
  const std::vector<QImage>* FindImageList(std::string_view name) const;
  std::vector<std::string> ImageListNames() const;

  // The concatenated lines of a template; nullopt when the skin has none of that name.
  std::optional<std::string> FindTemplate(std::string_view name) const;
  // The same, raising "Skindata : constant "name" not found" when missing.
  std::string GetTemplate(std::string_view name) const;
  const std::vector<std::string>& Constants() const { return constants_; }

  const std::vector<TSmiley>& SmileyList() const { return smileys_; }
  const std::vector<TBgColor>& BgColors() const { return bgcolors_; }

  // The registry of named pictures served to HTML views (name -> BMP bytes).
  void RegisterPicture(std::string name, const QImage& picture);
  const std::string* FindRegistered(std::string_view name) const;
  size_t RegisteredCount() const { return registry_.size(); }

  int GroupHeightCompact = 21;
  int ItemHeightCompact = 21;
  int GroupHeightDetailed = 21;
  int ItemHeightDetailed = 21;

  virtual TColor LineColor() const { return RGB(255, 255, 255); }
  virtual TColor SelectionColor() const { return RGB(255, 255, 255); }
  // The progress bar for a share on a 0..200 scale; empty without a skin picture for it.
  virtual QImage ProgressPicture(int percent) const;
  // Background, frame and caption strip of a skinned window of that size.
  virtual void PaintForm(QPainter& painter, QSize size) const;

  // Owner-drawn menu items: the size an item needs, and painting it into its rectangle.
  struct TMenuItem {
    QString text;
    QString shortcut;
    QImage icon;
    bool separator = false;
    bool selected = false;
    bool enabled = true;
    bool checked = false;
  };
  virtual QSize MeasureMenuItem(const TMenuItem& item, const QFontMetrics& metrics) const;
  virtual void PaintMenuItem(QPainter& painter, QRect rect, const TMenuItem& item) const;

  // HTML of the conversation view, from the templates. A colour index below 0 (or past the
  // table) means the first entry. Missing templates raise ESkinError.
  // The header above a run of messages; `recent` gives the variant without the picture,
  // for the recent-conversation file.
  virtual std::string FormatMessageHeader(bool mine, bool recent, int color, std::string_view user,
                                          std::string_view time) const;
  // A message body: the first of a run (under its header) or a continuation, which the
  // template sets off with a line in the colour.
  virtual std::string FormatMessage(bool mine, bool first, int color, std::string_view chat) const;
  // A notice: alert 0 info, 1 alert.
  virtual std::string FormatSystemMessage(int alert, std::string_view message,
                                          std::string_view time) const;
  // A call notice; `time` is the current time or, in the view, the call's links.
  virtual std::string FormatCallMessage(std::string_view message, std::string_view time) const;
  // The three lines of a file offer (incoming) or send: `actions` are the accept and
  // decline texts, or the cancel text alone.
  virtual std::vector<std::string> FormatFileBlock(bool incoming, std::string_view sid,
                                                   std::string_view file_info,
                                                   const std::vector<std::string>& actions) const;
  virtual std::string FormatProgressBlock(std::string_view sid, std::string_view cancel) const;
  virtual std::string FormatSoundClip(int index, std::string_view play,
                                      std::string_view save) const;

 protected:
  void SetPicture(std::string name, QImage picture);
  QImage* MutablePicture(std::string_view name);
  void SetImageList(std::string name, std::vector<QImage> images);
  std::vector<QImage>* MutableImageList(std::string_view name);
  // The text of a constants list: templates each introduced by "[name]".
  void SetConstants(std::string_view text);
  // Smiley list lines: name=code code ...
  void SetSmileyList(std::string_view text);
  std::vector<TBgColor> bgcolors_;

 private:
  double ratio_;
  std::map<std::string, QImage, std::less<>> pictures_;
  std::map<std::string, std::vector<QImage>, std::less<>> imagelists_;
  std::vector<std::string> constants_;
  std::vector<TSmiley> smileys_;
  std::map<std::string, std::string, std::less<>> registry_;
};

// Every occurrence of `key` replaced; without regard to ASCII case when `ci`.
std::string ReplaceAll(std::string text, std::string_view key, std::string_view value,
                       bool ci = true);

// The picture saved as a 24-bit BMP file, flattened on white.
std::string PictureToBmp(const QImage& picture);

class TSkinManager {
 public:
  // Label font of skinned windows.
  static constexpr std::string_view kDefaultFontName = "Verdana";

  TSkinManager();
  ~TSkinManager();
  TSkinManager(const TSkinManager&) = delete;
  TSkinManager& operator=(const TSkinManager&) = delete;

  TSkinData* Skin() const { return skin_.get(); }
  // Releases every window from the old skin, frees it, and lets the new one adopt and
  // repaint them.
  void SetSkin(std::unique_ptr<TSkinData> skin);
  // The personal setting path: makes a new default skin only when the scheme index (0
  // orange, 1 blue, 2 green, 3 silver) differs from the last one applied. True when it did.
  bool ApplySkinColor(int index);
  int SkinColor() const { return skin_color_; }
  // Device pixel ratio of skins made from here on.
  void SetRatio(double ratio) { ratio_ = ratio; }

  void ApplyToForm(TSkinClient& form, bool on);
  // Windows on screen, for skin swaps.
  void AddForm(TSkinClient* form);
  void RemoveForm(TSkinClient* form);

  // Raises "Skindata : constant "name" not found" when missing.
  std::string GetTemplate(std::string_view name) const;
  // The picture of that exact name, else the "?" fallback.
  const QImage& GetPicture(std::string_view name) const;
  // A registered picture, else the picture of that name, else the fallback, as BMP bytes.
  // The skin's pictures are drawn at PictureRatio() device pixels per pixel; a view that
  // decodes them sets that ratio on the image to show them at their size, crisply.
  std::string GetPictureStream(std::string_view name) const;
  double PictureRatio() const { return skin_ ? skin_->Ratio() : 1.0; }
  // Answers an HTML view's image request "*skin" + name; nullopt for other requests.
  std::optional<std::string> SkinImageRequest(std::string_view source) const;

  int ItemHeight(bool detailed, bool group) const;
  // Tray picture for a show value: offline 0, busy 3, away 4 and 5, online otherwise.
  const QImage& TrayIcon(int show) const;
  QImage ProgressPicture(int percent) const;
  TColor LineColor() const;
  TColor SelectionColor() const;
  const std::string& FontName() const { return font_name_; }
  // Made on first use: drawing its text needs the application's fonts.
  const QImage& FallbackPicture() const;

 private:
  std::unique_ptr<TSkinData> skin_;
  std::vector<TSkinClient*> forms_;
  mutable QImage fallback_;
  std::string font_name_{kDefaultFontName};
  int skin_color_ = -1;
  double ratio_ = 1.0;
};

}  // namespace quillet::look
