// The contact list dialogs on Qt's offscreen platform, driven by real key and mouse events.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>

#include "fixtures/process.h"
#include "qt_app.h"
#include "roster/ui/addbuddy_dialog.h"
#include "roster/ui/addgroup_dialog.h"
#include "roster/ui/subscribe_dialog.h"

namespace quillet::roster {
namespace {

// Makes sure a Qt application exists, then uses skin scheme 0 and English texts from a language
// directory in a temporary folder. The warnings vector collects the keys passed to each form's
// Warn callback.
struct DialogTest : ::testing::Test {
  DialogTest() {
    testing::QtApp();
    skins.ApplySkinColor(0);
    lang.SetLanguage("English");
  }
  // Shows the window as the active one, the way a person gets to type into it.
  static void Activate(QWidget& w) {
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  }
  fixtures::TempDir dir{"roster_ui"};
  look::TSkinManager skins;
  look::TLangManager lang{dir.path()};
  std::vector<std::string> warnings;
};

// The middle of an entry's check box, as the list's style places it.
QPoint CheckBoxAt(QListWidget& list, int row) {
  QStyleOptionViewItem option;
  option.initFrom(&list);
  // The indicator's place depends on the row rectangle, the features and the text, so the option
  // is filled the way the view draws that row.
  option.rect = list.visualItemRect(list.item(row));
  option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
  option.text = list.item(row)->text();
  return list.style()
      ->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &list)
      .center();
}

// Shown reads the check states from the widget itself, so these tests check what is on screen and
// not only the request logic.
struct SubscribeDialogTest : DialogTest {
  std::vector<bool> Shown() const {
    std::vector<bool> out;
    for (int i = 0; i < form.CheckList()->count(); ++i) {
      out.push_back(form.CheckList()->item(i)->checkState() == Qt::Checked);
    }
    return out;
  }
  std::vector<std::string> sent;
  Tfmsubscribe form{skins, lang, [this](const std::string& xml) { sent.push_back(xml); },
                    [](const std::string& jid) { return jid; }};
};

TEST_F(SubscribeDialogTest, ClicksOnTheCheckListSelectAllAndEnterAccepts) {
  for (const char* jid : {"a@quillet.test", "b@quillet.test", "c@quillet.test"}) {
    form.Requests().AddRequest(jid);
  }
  ASSERT_TRUE(form.isVisible());
  Activate(form);
  EXPECT_EQ(form.height(), 208);
  EXPECT_TRUE(form.CheckList()->isVisible());
  EXPECT_FALSE(form.User()->isVisible());
  EXPECT_EQ(form.Info()->text(), "The following persons would like to contact you:");
  EXPECT_EQ(form.CheckList()->item(0)->text(), "All his selection");

  QListWidget& list = *form.CheckList();
  struct Step {
    int row;
    std::vector<bool> expect;
  };
  // Starting from all ticked, each click below gives the states listed with it. After the last
  // step only b and c are ticked.
  const Step steps[] = {
      {0, {false, false, false, false}},  // select-all off: every entry off
      {2, {false, false, true, false}},
      {0, {true, true, true, true}},
      {3, {false, true, true, false}},  // any other entry takes select-all off
  };
  for (const Step& s : steps) {
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, CheckBoxAt(list, s.row));
    EXPECT_EQ(Shown(), s.expect) << "row " << s.row;
  }
  // Return in the list accepts. The ticked addresses b and a are answered from last to first, and
  // c stays.
  QTest::keyClick(&list, Qt::Key_Return);
  EXPECT_EQ(sent,
            (std::vector<std::string>{"<presence type=\"subscribed\" to=\"b@quillet.test\"/>"
                                      "<presence type=\"subscribe\" to=\"b@quillet.test\"/>",
                                      "<presence type=\"subscribed\" to=\"a@quillet.test\"/>"
                                      "<presence type=\"subscribe\" to=\"a@quillet.test\"/>"}));
  // One left: the small layout naming the person.
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.height(), 120);
  EXPECT_FALSE(form.CheckList()->isVisible());
  EXPECT_EQ(form.User()->text(), "c@quillet.test");
  EXPECT_EQ(form.Info()->text(), "The following person would like to contact you:");
}

TEST_F(SubscribeDialogTest, EscapeKeepsTheRequestsDecideLaterForgetsThem) {
  form.Requests().AddRequest("romeo@quillet.test");
  Activate(form);
  // Sent to whatever has focus, the way a real Escape key arrives.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.Requests().Pending().size(), 1u);
  form.Requests().AddRequest("mercutio@quillet.test");
  EXPECT_TRUE(form.isVisible());
  Activate(form);
  // Tab from Accept reaches Reject, then Decide later.
  ASSERT_EQ(QApplication::focusWidget(), form.AcceptButton());
  // Each Tab is sent to the widget that should have focus at that point, so the assertion after
  // the two Tabs checks the tab order.
  QTest::keyClick(form.AcceptButton(), Qt::Key_Tab);
  QTest::keyClick(form.RejectButton(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), form.LaterButton());
  QTest::keyClick(form.LaterButton(), Qt::Key_Space);
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(form.Requests().Pending().empty());
  EXPECT_TRUE(sent.empty());
}

// Records the last flags call as "name=value". GroupFlags returns 0, so a new group is expected to
// get exactly 1.
struct FakeGroups : IGroupTarget, IGroupSettings {
  std::vector<std::string> GroupCaptions() const override { return captions; }
  void CreateGroup(const std::string& name) override { captions.push_back(name); }
  void SetShowEmptyGroups(bool on) override { show_empty = on; }
  int64_t GroupFlags(const std::string&) const override { return 0; }
  void SetGroupFlags(const std::string& name, int64_t f) override {
    flags = name + "=" + std::to_string(f);
  }
  std::vector<std::string> captions{"Friends"};
  bool show_empty = false;
  std::string flags;
};

// Return on an empty name, then keypad Enter on FRIENDS, each give a warning. The form stays open
// and keeps focus in the edit, so selectAll lets the next typing replace the old text.
TEST_F(DialogTest, CreateGroupWarnsKeepsFocusAndCreatesOnEnter) {
  FakeGroups groups;
  TGroupCreator creator(groups, groups, {});
  Tfmaddgroup form(skins, lang, creator);
  form.Warn = [&](const std::string& key) { warnings.push_back(key); };
  form.ShowDialog();
  Activate(form);
  QLineEdit* edit = form.NameEdit();
  ASSERT_EQ(QApplication::focusWidget(), edit);
  EXPECT_EQ(form.windowTitle(), "Create group");
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::keyClicks(edit, "FRIENDS");
  QTest::keyClick(edit, Qt::Key_Enter);
  EXPECT_EQ(warnings, (std::vector<std::string>{"nogroupname", "groupexists"}));
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(QApplication::focusWidget(), edit);
  edit->selectAll();
  QTest::keyClicks(edit, "Work");
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(groups.captions.back(), "Work");
  EXPECT_EQ(groups.flags, "Work=1");
  EXPECT_TRUE(groups.show_empty);

  // Showing again starts empty; Escape leaves without a group.
  form.ShowDialog();
  Activate(form);
  EXPECT_TRUE(edit->text().isEmpty());
  QTest::keyClicks(edit, "Travel");
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(groups.captions.size(), 2u);
}

// The combo lists Capulets and Friends sorted, then Other contacts, which starts selected.
TEST_F(DialogTest, AddContactByKeyboard) {
  std::vector<std::string> added;
  TContactAdder adder([](const std::string& jid) { return jid == "tybalt@quillet.test"; },
                      [&](const std::string& jid, const std::string& group) {
                        added.push_back(jid + "|" + group);
                      });
  Tfmaddbuddy form(skins, lang, adder);
  form.Warn = [&](const std::string& key) { warnings.push_back(key); };
  form.ShowDialog({"Friends", "Capulets"});
  Activate(form);
  QComboBox* combo = form.GroupCombo();
  ASSERT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->currentText(), "Other contacts");
  QLineEdit* edit = form.AddressEdit();
  ASSERT_EQ(QApplication::focusWidget(), edit);

  QTest::keyClicks(edit, "romeo@quillet");
  QTest::keyClick(edit, Qt::Key_Return);
  // setText replaces the mistyped address, so no text needs to be selected first.
  edit->setText("tybalt@quillet.test");
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(warnings, (std::vector<std::string>{"emailerror", "buddyexists"}));
  EXPECT_EQ(QApplication::focusWidget(), edit);
  EXPECT_TRUE(added.empty());

  // Tab goes address -> group -> Ok -> Cancel; Enter in the group box is Ok.
  edit->setText("romeo@quillet.test");
  QTest::keyClick(edit, Qt::Key_Tab);
  ASSERT_TRUE(combo->hasFocus());
  // Up moves one step from the selected last entry, Other contacts.
  QTest::keyClick(combo, Qt::Key_Up);  // Friends after Capulets, in sorted order
  EXPECT_EQ(combo->currentText(), "Friends");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), form.OkButton());
  QTest::keyClick(form.OkButton(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), form.CancelButton());
  // Focus goes back to the combo, so that Return pressed there acts as Ok.
  combo->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(added, (std::vector<std::string>{"romeo@quillet.test|Friends"}));
  EXPECT_FALSE(form.isVisible());
  // After a contact is added the form closes and the address edit is cleared.
  EXPECT_TRUE(edit->text().isEmpty());
}

}  // namespace
}  // namespace quillet::roster
