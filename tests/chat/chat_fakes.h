// Fake widgets and engine for a chat window's logic, and one window's page made of them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chat/chatfiles.h"
#include "chat/chatwindow.h"
#include "look/qlskin.h"
#include "qt_app.h"

namespace quillet::chat::fakes {

// The skin draws its pictures with fonts.
inline const look::Tqlskin& Skin() {
  // The application object has to exist before the skin is built; the static is then built once,
  // on the first call, and every Page shares that one skin.
  quillet::testing::QtApp();
  static const look::Tqlskin skin(look::csOrange);
  return skin;
}

// Records each call as "recipient:payload", so a test compares plain strings; the font argument is
// ignored.
struct FakeEngine : IChatEngine {
  void SendChatMessage(const std::string& to, const std::string& text,
                       const xmpp::TFontSpec&) override {
    messages.push_back(to + ":" + text);
  }
  void SendChatState(const std::string& to, xmpp::TChatStates state) override {
    // The chat state goes in as its numeric value after the colon.
    states.push_back(to + ":" + std::to_string(state));
  }
  void SendNudge(const std::string& to, const std::string& text) override {
    nudges.push_back(to + ":" + text);
  }
  std::vector<std::string> messages, states, nudges;
};

// Keeps only the latest value of each setter, and every MoveBy step in order, so a test can read
// back what the window asked of its view.
struct FakeView : IChatView {
  void SetInputText(const std::string& text) override { input = text; }
  void SetControlsEnabled(bool value) override { enabled = value; }
  void SetInfoBar(const std::string& text) override { info = text; }
  void SetChatStateLine(const std::string& text) override { state_line = text; }
  void SetCaption(const std::string& text) override { caption = text; }
  void MoveBy(int dx, int dy) override { moves.emplace_back(dx, dy); }
  // Counts each call and answers with tick_not_again, which stays false unless a test sets it.
  bool ShowOfflineNotice() override {
    ++notices;
    return tick_not_again;
  }
  // input starts non-empty, so finding it empty shows that a SetInputText call cleared it.
  std::string input = "x", info, state_line, caption;
  bool enabled = true, tick_not_again = false;
  int notices = 0;
  std::vector<std::pair<int, int>> moves;
};

// One window's widget, conversation and logic; with a file engine, its transfers too.
struct Page {
  // Members are built in declaration order: table, conversation and view exist before the window
  // that takes them by reference, and they are destroyed after it.
  Page(const std::string& jid, const std::string& resource, IChatEngine& engine,
       const look::TLangManager& lang, platform::EventLoop& loop, const platform::Clock& clock,
       IFileEngine* file_engine = nullptr)
      : conversation(Skin(), table, [] { return TDateTime{46369.5}; }),
        window(std::make_unique<TChatWindow>(jid, resource, conversation, view, engine, lang, loop,
                                             clock)) {
    // Without a file engine, files stays null and the window's Files pointer is left as it is.
    if (!file_engine) return;
    files = std::make_unique<TChatFiles>(*window, conversation, *file_engine, Skin(), lang);
    // The window gets only a raw pointer; the Page owns the transfers, and because files is
    // declared last it is destroyed before the window.
    window->Files = files.get();
  }
  TEmoticonTable table;
  TConversation conversation;
  FakeView view;
  std::unique_ptr<TChatWindow> window;
  std::unique_ptr<TChatFiles> files;
};

}  // namespace quillet::chat::fakes
