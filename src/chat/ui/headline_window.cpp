/*
 * Builds the headline window: a sender, subject and date grid over a read-only plain-text pane in
 * a vertical splitter, both fed by THeadlines. THeadlines drives the window through RowsChanged,
 * which refills the grid, and ShowSelected, which marks a row and shows its text. A row the user
 * makes current goes back through THeadlines::Select. The filling_ flag keeps the window's own
 * changes to the current row from being reported back as the user's picks. Language and skin
 * changes reset the column headers, the selection colours and the borders.
 */
#include "chat/ui/headline_window.h"

#include <QHeaderView>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "look/ui/translate.h"

namespace quillet::chat {
namespace {

constexpr int kEdge = 10;
constexpr int kCaptionSpace = 38;

// Converts by the string's own length, so a zero byte inside the text does not cut it short.
QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

Tfmheadline::Tfmheadline(look::TSkinManager& skins, look::TLangManager& lang, THeadlines& headlines,
                         QWidget* parent)
    : TBaseForm(skins, parent), lang_(lang), headlines_(headlines) {
  _sysbtnmin->hide();
  _sysbtnmax->hide();

  grid_ = new QTreeWidget;
  grid_->setObjectName("_grid");
  grid_->setColumnCount(3);
  grid_->setRootIsDecorated(false);
  grid_->setUniformRowHeights(true);
  grid_->setAllColumnsShowFocus(true);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  grid_->header()->setStretchLastSection(true);
  grid_->header()->setSectionsMovable(false);
  grid_->setColumnWidth(0, kSenderWidth);
  grid_->setColumnWidth(1, kSubjectWidth);
  grid_->setColumnWidth(2, kDateWidth);
  // A row the user makes current is passed to THeadlines by its index, and a null item passes -1.
  // Changes made while filling_ is set, such as clearing or refilling the grid, are not passed on.
  connect(grid_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    if (!filling_) headlines_.Select(item ? grid_->indexOfTopLevelItem(item) : -1);
  });

  text_ = new QPlainTextEdit;
  text_->setObjectName("_text");
  text_->setReadOnly(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
  text_->setTabChangesFocus(true);

  auto* split = new QSplitter(Qt::Vertical);
  split->setObjectName("_split");
  split->setChildrenCollapsible(false);
  split->addWidget(grid_);
  split->addWidget(text_);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kEdge, kCaptionSpace, kEdge, kEdge);
  layout->addWidget(split);
  setTabOrder(grid_, text_);

  // Wide enough for the three columns, both edges and a few spare pixels: 130 + 168 + 140 + 2 × 10
  // + 4 = 462.
  resize(kSenderWidth + kSubjectWidth + kDateWidth + 2 * kEdge + 4, 400);
  setMinimumSize(300, 220);

  // Registered as the view before the first fill, so later calls from THeadlines reach this
  // window. The grid and text then show what THeadlines already holds.
  headlines_.View = this;
  RowsChanged();
  ShowSelected(headlines_.Selected(), {});
  lang_.AddClient(this);
  ApplyLanguage();
  // Without a loaded skin, the grid keeps its default palette and has no style sheet.
  if (look::TSkinData* skin = skins.Skin()) ApplySkin(*skin, true);
}

Tfmheadline::~Tfmheadline() {
  lang_.RemoveClient(this);
  // Another view may have taken over since, so only this window's own registration is cleared.
  if (headlines_.View == this) headlines_.View = nullptr;
}

void Tfmheadline::RowsChanged() {
  filling_ = true;
  grid_->clear();
  const auto& rows = headlines_.Rows();
  // With no headlines, the grid still holds one blank row.
  if (rows.empty()) {
    grid_->addTopLevelItem(new QTreeWidgetItem(QStringList{QString(), QString(), QString()}));
  }
  for (const THeadline& row : rows) {
    grid_->addTopLevelItem(
        new QTreeWidgetItem(QStringList{Q(row.Sender), Q(row.Subject), Q(row.Time)}));
  }
  filling_ = false;
}

void Tfmheadline::ShowSelected(int row, const std::string& text) {
  filling_ = true;
  // Row -1, or a row that topLevelItem cannot find, leaves no current item. The text pane has no
  // connection back to THeadlines, so it is set outside the guard.
  QTreeWidgetItem* item = row >= 0 ? grid_->topLevelItem(row) : nullptr;
  grid_->setCurrentItem(item);
  if (item) grid_->scrollToItem(item);
  filling_ = false;
  text_->setPlainText(Q(text));
}

void Tfmheadline::ShowWindow() {
  if (isMinimized()) showNormal();
  show();
  raise();
}

void Tfmheadline::ApplyLanguage() {
  look::TranslateForm(*this, lang_);
  // Column headers come from the language texts, so they are replaced on each language change.
  grid_->setHeaderLabels(
      {Q(lang_.GetText("sender")), Q(lang_.GetText("subject")), Q(lang_.GetText("date"))});
}

void Tfmheadline::ApplySkin(look::TSkinData& skin, bool on) {
  TBaseForm::ApplySkin(skin, on);
  if (!on) return;
  // The grid in the skin's colours: its selection and its line colour for the header.
  const QColor selection = look::ToQColor(skin.SelectionColor());
  const QColor line = look::ToQColor(skin.LineColor());
  QPalette palette = grid_->palette();
  // The Active and Inactive groups both get the skin colour, so the selection looks the same when
  // the window loses focus. Black text stays readable on it.
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Highlight, selection);
    palette.setColor(group, QPalette::HighlightedText, Qt::black);
  }
  grid_->setPalette(palette);
  // %1 is the selection colour at about 80% brightness (darker(125)), used for the frames and
  // header separators. %2 is the line colour, used as the header background. Rows are fixed at 22
  // px, and the last header section drops its right border.
  const QString sheet =
      QString(
          "QTreeWidget { background: white; border: 1px solid %1; }"
          "QTreeWidget::item { height: 22px; }"
          "QHeaderView::section:last { border-right: none; }"
          "QHeaderView::section { background: %2; border: none; border-right: 1px solid %1;"
          " border-bottom: 1px solid %1; padding: 3px 4px; font-weight: bold; }"
          "QPlainTextEdit { background: white; border: 1px solid %1; }")
          .arg(selection.darker(125).name(), line.name());
  setStyleSheet(sheet);
}

}  // namespace quillet::chat
