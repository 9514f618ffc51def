// Window captions from the language: the control rules, and a switch re-translating an open
// window.
#include "look/ui/translate.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <fstream>

#include "fixtures/process.h"
#include "qt_app.h"

namespace quillet::look {

// The name gives the keys: fmTest.*
class TfmTest : public QWidget, public TLanguageClient {
  Q_OBJECT

 public:
  // Every control is made and named before the form joins the manager and translates itself, so
  // the first pass, which leaves applied at 1, already sees them all; the edit and frame texts are
  // set before it so the test can show they are left alone.
  explicit TfmTest(TLangManager& lang) : lang_(lang) {
    label = Make<QLabel>("lbname");
    check = Make<QCheckBox>("cbremember");
    button = Make<QPushButton>("btnok");
    group = Make<QGroupBox>("grpserver");
    missing = Make<QLabel>("lbmissing");
    frame = Make<QLabel>("_syscaption");
    edit = Make<QLineEdit>("edname");
    // No object name, so no key can reach it, and its text stays as made.
    unnamed = new QLabel("as made", this);
    edit->setText("typed");
    frame->setText("frame");
    menu = new QMenu(this);
    action = menu->addAction("menu");
    action->setObjectName("mquit");
    lang_.AddClient(this);
    ApplyLanguage();
  }
  // Leaves the manager's clients so that a later switch does not reach a destroyed form.
  ~TfmTest() override { lang_.RemoveClient(this); }
  void ApplyLanguage() override {
    // Counts passes, so the test can tell whether a language switch reached this window.
    ++applied;
    TranslateForm(*this, lang_);
  }
  template <class W>
  W* Make(const char* name) {
    // Parented to the form, which deletes it; the object name is the last part of the key.
    auto* w = new W(this);
    w->setObjectName(name);
    return w;
  }
  TLangManager& lang_;
  QLabel *label, *missing, *frame, *unnamed;
  QCheckBox* check;
  QPushButton* button;
  QGroupBox* group;
  QLineEdit* edit;
  QMenu* menu;
  QAction* action;
  int applied = 0;
};

namespace {

TEST(TranslateForm, CaptionsOfEveryKindOfControl) {
  quillet::testing::QtApp();
  fixtures::TempDir dir("lang");
  // The prefix "fmtest" and the name "LBNAME" check that keys match whatever their case; the
  // file's backslash-n becomes a newline; edname and _syscaption have keys that must not be
  // applied.
  std::ofstream(dir / "a.lng") << "langname=Alpha\nfmTest.caption=Test window\n"
                                  "fmtest.LBNAME=Name:\nfmTest.cbremember=Remember\\nme\n"
                                  "fmTest.btnok=OK\nfmTest.grpserver=Server\nfmTest.mquit=Quit\n"
                                  "fmTest.edname=never used\nfmTest._syscaption=never used\n";
  // Beta has no btnok key, so the switch replaces "OK" with the missing-key marker instead of
  // keeping the old text.
  std::ofstream(dir / "b.lng") << "langname=Beta\nfmTest.caption=Testfenster\n"
                                  "fmTest.lbname=Nom :\n";
  TLangManager lang(dir.path());
  lang.SetLanguage("Alpha");
  TfmTest form(lang);
  EXPECT_EQ(FormName(form), "fmTest");
  EXPECT_EQ(form.windowTitle(), "Test window");
  EXPECT_EQ(form.label->text(), "Name:");  // keys match whatever their case
  EXPECT_EQ(form.check->text(), "Remember\nme");
  EXPECT_EQ(form.button->text(), "OK");
  EXPECT_EQ(form.group->title(), "Server");
  EXPECT_EQ(form.action->text(), "Quit");
  EXPECT_EQ(form.missing->text(), "?fmTest.lbmissing");
  EXPECT_EQ(form.frame->text(), "frame");  // "_" names are the frame's own
  EXPECT_EQ(form.edit->text(), "typed");   // not a kind that takes captions
  EXPECT_EQ(form.unnamed->text(), "as made");

  // A switch re-translates the open window at once; the same name again does nothing.
  lang.SetLanguage("Beta");
  // One pass comes from the constructor and one from the switch to Beta.
  EXPECT_EQ(form.applied, 2);
  EXPECT_EQ(form.windowTitle(), "Testfenster");
  EXPECT_EQ(form.label->text(), "Nom :");
  EXPECT_EQ(form.button->text(), "?fmTest.btnok");
  lang.SetLanguage("Beta");
  EXPECT_EQ(form.applied, 2);
}

TEST(TranslateForm, BuiltinLanguagesReachWindows) {
  quillet::testing::QtApp();
  fixtures::TempDir dir("lang");
  TLangManager lang(dir.path());
  // The directory holds no files, so Francais and English can only come built in.
  lang.SetLanguage("Francais");
  TfmTest form(lang);
  lang.SetLanguage("English");
  EXPECT_EQ(form.label->text(), "?fmTest.lbname");  // English has no fmTest keys
  EXPECT_EQ(form.applied, 2);
}

}  // namespace
}  // namespace quillet::look

#include "translate_test.moc"
