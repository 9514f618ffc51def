// Shows a sample skinned dialog in each colour scheme and writes a screenshot of the screen
// around them: run under a virtual X display (xvfb-run), QT_SCALE_FACTOR=2 for the @2x one.
//   baseform_sample OUT.png
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <memory>
#include <vector>

#include "look/qlskin.h"
#include "look/ui/baseform.h"
#include "sample_shot.h"

namespace quillet::look {
namespace {

// Layout sizes in pixels. The desk is 2*300+4*16+170 = 834 wide and 2*170+3*16 = 388 tall, which
// fits two forms across and two down with a menu column on the right.
constexpr int kW = 300, kH = 170, kGap = 16, kMenuW = 170;

class TfmSample : public TBaseForm {
 public:
  // The form keeps using the skin manager it is given, so that manager must stay alive as long as
  // the form.
  explicit TfmSample(TSkinManager& skins) : TBaseForm(skins) {
    Sizable = false;
    _sysbtnmin->hide();
    _sysbtnmax->hide();
    setWindowTitle("Add a group");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(16, 44, 16, 14);
    grid->addWidget(new QLabel("Group name:"), 0, 0);
    auto* name = new QLineEdit("Friends");
    // The name field spans columns 1 to 2 and the checkbox spans all three columns, so the two
    // buttons sit under the field while column 0 stays empty.
    grid->addWidget(name, 0, 1, 1, 2);
    grid->addWidget(new QCheckBox("Expanded in the list"), 1, 0, 1, 3);
    auto* ok = new QPushButton("Ok");
    ok->setDefault(true);
    grid->addWidget(ok, 2, 1);
    grid->addWidget(new QPushButton("Cancel"), 2, 2);
  }
};

}  // namespace
}  // namespace quillet::look

int main(int argc, char** argv) {
  using namespace quillet::look;
  if (argc < 2) {
    std::fprintf(stderr, "usage: baseform_sample OUT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  const auto desk = quillet::testing::SampleDesk(2 * kW + 4 * kGap + kMenuW, 2 * kH + 3 * kGap);
  // The managers vector is declared before the forms vector, so the forms are destroyed first and
  // never outlive the skins they reference.
  std::vector<std::unique_ptr<TSkinManager>> managers;
  std::vector<std::unique_ptr<TfmSample>> forms;
  for (int scheme = 0; scheme < 4; ++scheme) {
    managers.push_back(std::make_unique<TSkinManager>());
    managers.back()->SetRatio(app.devicePixelRatio());
    managers.back()->ApplySkinColor(scheme);
    forms.push_back(std::make_unique<TfmSample>(*managers.back()));
    TfmSample& form = *forms.back();
    // The four forms are placed in a 2 by 2 grid. For scheme 3, x is 16+316 = 332 and y is 16+186
    // = 202.
    form.setGeometry(kGap + (scheme % 2) * (kW + kGap), kGap + (scheme / 2) * (kH + kGap), kW, kH);
    form.show();
    // Only the scheme 0 form shows the highlighted close button.
    if (scheme == 0) form.SetHighlighted(form._sysbtnclose);  // the glow, as under the mouse
  }
  // A status menu drawn by the orange skin, with its menu pictures.
  TfmSample& first = *forms.front();
  auto* menu = new QMenu(&first);
  // The menu icons come from the first manager's "menuimages" list and are picked by index.
  const std::vector<QImage>& images = *managers.front()->Skin()->FindImageList("menuimages");
  const auto icon = [&](size_t i) { return QIcon(QPixmap::fromImage(images[i])); };
  menu->addAction(icon(0), "Online");
  menu->addAction(icon(1), "Free for chat");
  QAction* busy = menu->addAction(icon(2), "Busy");
  menu->addAction(icon(3), "Be right back");
  menu->addAction(icon(4), "Away");
  menu->addAction(icon(5), "Hidden");
  menu->addSeparator();
  QAction* detailed = menu->addAction("Detailed list");
  detailed->setCheckable(true);
  detailed->setChecked(true);
  menu->addAction(icon(8), "Settings...")->setShortcut(QKeySequence("Ctrl+P"));
  menu->addAction(icon(6), "Log out")->setEnabled(false);
  HookMenus(first, *managers.front(), true);
  menu->setMinimumWidth(kMenuW);
  // The menu opens at x = 600+48 = 648, which is right of the second column of forms.
  menu->popup(QPoint(2 * kW + 3 * kGap, kGap));
  // The desk is widened to the menu's real width, since the menu can end up wider than kMenuW.
  desk->resize(2 * kW + 4 * kGap + menu->width(), desk->height());
  // Setting Busy as the active action makes it appear highlighted in the screenshot.
  menu->setActiveAction(busy);
  return quillet::testing::SaveSampleShot(*desk, argv[1], "baseform_sample");
}
