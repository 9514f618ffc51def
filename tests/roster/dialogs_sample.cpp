// Shows one of the contact list dialogs in each colour scheme and writes a screenshot of
// the screen around them: run under a virtual X display (xvfb-run), QT_SCALE_FACTOR=2 for
// the @2x one.
//   roster_dialogs_sample subscribe-one|subscribe-several|addgroup|addbuddy OUT.png
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "roster/ui/addbuddy_dialog.h"
#include "roster/ui/addgroup_dialog.h"
#include "roster/ui/subscribe_dialog.h"
#include "sample_shot.h"

namespace quillet::roster {
namespace {

// Spacing in pixels used both around the edge of the desk and between the dialogs, so the desk
// needs three gaps across and three down.
constexpr int kGap = 16;

// A group list that has no groups and ignores every change, so the create-group and add-contact
// dialogs can be built without a contact list behind them.
struct NoGroups : IGroupTarget, IGroupSettings {
  std::vector<std::string> GroupCaptions() const override { return {}; }
  void CreateGroup(const std::string&) override {}
  void SetShowEmptyGroups(bool) override {}
  int64_t GroupFlags(const std::string&) const override { return 0; }
  void SetGroupFlags(const std::string&, int64_t) override {}
};

// One dialog of the kind asked for, filled as a person would see it.
std::unique_ptr<look::TBaseForm> MakeDialog(const std::string& kind, look::TSkinManager& skins,
                                            look::TLangManager& lang, int scheme) {
  // These are static, so one set lives until the program ends and serves every form that
  // MakeDialog returns to main.
  static NoGroups groups;
  static TGroupCreator creator(groups, groups, {});
  static TContactAdder adder({}, [](const std::string&, const std::string&) {});
  if (kind == "addgroup") {
    auto form = std::make_unique<Tfmaddgroup>(skins, lang, creator);
    // The text is set after ShowDialog because showing the create-group dialog starts it with an
    // empty name.
    form->ShowDialog();
    form->NameEdit()->setText("Verona");
    return form;
  }
  if (kind == "addbuddy") {
    auto form = std::make_unique<Tfmaddbuddy>(skins, lang, adder);
    // The dialog lists these groups sorted, with the no-group entry last and selected.
    form->ShowDialog({"Capulets", "Montagues", "Friends"});
    form->AddressEdit()->setText("romeo@verona.example");
    QComboBox& group = *form->GroupCombo();
    // Schemes 1 and 3, the right-hand column, pick a group, so the screenshot shows both a chosen
    // group and the default one.
    if (scheme % 2 == 1) group.setCurrentIndex(group.findText("Montagues"));
    return form;
  }
  // The send callback drops what it gets, and the display function shows each address unchanged.
  auto form = std::make_unique<Tfmsubscribe>(
      skins, lang, [](const std::string&) {}, [](const std::string& jid) { return jid; });
  std::vector<const char*> jids = {"romeo.montague@verona.example"};
  if (kind == "subscribe-several") {
    jids = {"romeo.montague@verona.example", "mercutio@verona.example", "benvolio@verona.example"};
  }
  for (const char* jid : jids) form->Requests().AddRequest(jid);
  // In the bottom row (schemes 2 and 3), entry 2 is unticked. With several requests, entry 0 is
  // select-all, so entry 2 is the second address, and select-all goes off with it.
  if (kind == "subscribe-several" && scheme >= 2) {
    form->Requests().ClickEntry(2, false);
    form->ShowRequests();
  }
  return form;
}

}  // namespace
}  // namespace quillet::roster

int main(int argc, char** argv) {
  using namespace quillet;
  // The program needs both the dialog kind and the output path.
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: roster_dialogs_sample subscribe-one|subscribe-several|addgroup|addbuddy "
                 "OUT.png\n");
    return 2;
  }
  const std::string kind = argv[1];
  QApplication app(argc, argv);
  look::TLangManager lang(std::filesystem::temp_directory_path() / "quillet-no-languages");
  lang.SetLanguage("English");
  // The desk is made before the dialogs, so raise() below is what puts them on top of it.
  const auto desk = testing::SampleDesk(0, 0);  // sized below, once the windows are made
  std::vector<std::unique_ptr<look::TSkinManager>> managers;
  std::vector<std::unique_ptr<look::TBaseForm>> forms;
  QSize size;
  // The four schemes form a 2 by 2 grid: scheme % 2 gives the column and scheme / 2 gives the row.
  // For a 300 by 200 dialog, scheme 3 is placed at (16 + 316, 16 + 216) = (332, 232).
  for (int scheme = 0; scheme < 4; ++scheme) {
    managers.push_back(std::make_unique<look::TSkinManager>());
    // Under QT_SCALE_FACTOR=2 this ratio is 2, which gives the @2x skin.
    managers.back()->SetRatio(app.devicePixelRatio());
    managers.back()->ApplySkinColor(scheme);
    forms.push_back(roster::MakeDialog(kind, *managers.back(), lang, scheme));
    look::TBaseForm& form = *forms.back();
    // The size of the last form sets both the grid and the desk, so the layout expects all four
    // dialogs of one kind to have the same size.
    size = form.size();
    form.move(roster::kGap + (scheme % 2) * (size.width() + roster::kGap),
              roster::kGap + (scheme / 2) * (size.height() + roster::kGap));
  }
  // The add-contact dialog shows its group list open in the last scheme, below it.
  const int below = kind == "addbuddy" ? 64 : 0;
  // For 300 by 200 dialogs, the desk is 2 * 300 + 48 = 648 wide and 448 high, plus 64 more for
  // addbuddy.
  desk->setGeometry(0, 0, 2 * size.width() + 3 * roster::kGap,
                    2 * size.height() + 3 * roster::kGap + below);
  for (auto& form : forms) form->raise();
  // Only the last form, scheme 3 at the bottom right, has its group list opened, and the extra 64
  // pixels leave room for it to drop down.
  if (below) static_cast<roster::Tfmaddbuddy&>(*forms.back()).GroupCombo()->showPopup();
  // The result of saving the shot becomes the exit status.
  return testing::SaveSampleShot(*desk, argv[2], "roster_dialogs_sample");
}
