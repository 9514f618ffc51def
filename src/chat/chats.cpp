/*
 * Sorts incoming XMPP traffic between the conversation windows and the headline window, which it
 * gets from a factory that may be unset or may return null. Chat messages, nudges, chat states,
 * presence and file events go to the chat windows when there are any. Messages of any type other
 * than "chat" or "groupchat" become headlines. Messages and nudges that no window can take are
 * written to the log, while the other events are dropped.
 */
#include "chat/chats.h"

#include <utility>

#include "chat/htmltext.h"

namespace quillet::chat {

TChatController::TChatController(TLog log, look::TLangManager& lang)
    : log_(std::move(log)), lang_(lang) {}

void TChatController::Message(const xmpp::TXMPPMessageRec& m) {
  // Group-chat messages are never handled here, not even in the log.
  if (m.MsgType == "groupchat") return;  // the group-chat component's
  // Every type other than "chat" goes to the headlines, including "normal", "headline", "error"
  // and an empty type.
  if (m.MsgType != "chat") {
    // An error is titled with the language's word for it, and any other headline with its subject.
    const std::string title = m.MsgType == "error" ? lang_.GetText("error") : m.Subject;
    // The window shows text, never a peer's markup: the plain body, or the formatted one's
    // text when there is no plain body.
    const std::string text = m.Body.empty() ? HtmlToPlainText(m.XHTML) : m.Body;
    if (IHeadlineWindow* w = factory_ ? factory_->HeadlineWindow() : nullptr) {
      w->Headline(m.Jid, title, text, m.Stamp);
    } else {
      log_("headline from " + m.Jid + ": " + title + " " + text);
    }
    return;
  }
  if (IChatWindows* w = Chats()) {
    w->ChatMessage(m);
  } else {
    log_("chat from " + m.Jid + "/" + m.Resource + ": " + m.Body);
  }
}

void TChatController::Nudge(const std::string& jid, const std::string& resource) {
  if (IChatWindows* w = Chats()) {
    w->Nudge(jid, resource);
  } else {
    log_("nudge from " + jid);
  }
}

void TChatController::ChatState(const std::string& jid, const std::string& resource,
                                xmpp::TChatStates state) {
  // Chat states, presence and file events are not logged when there are no chat windows.
  if (IChatWindows* w = Chats()) w->ChatState(jid, resource, state);
}

void TChatController::Connected() {
  // A new session empties the headline list.
  if (IHeadlineWindow* w = factory_ ? factory_->HeadlineWindow() : nullptr) w->ClearHeadlines();
}

void TChatController::PresenceChanged(const xmpp::TXMPPPresenceRec& presence) {
  if (IChatWindows* w = Chats()) w->PresenceChanged(presence);
}

void TChatController::FileStatus(const std::string& jid, const std::string& resource,
                                 const std::string& sid, int64_t value) {
  if (IChatWindows* w = Chats()) w->FileStatus(jid, resource, sid, value);
}

void TChatController::FileOffered(const std::string& jid, const std::string& resource,
                                  const std::string& sid, const std::string& filename,
                                  int64_t size) {
  if (IChatWindows* w = Chats()) w->FileOffered(jid, resource, sid, filename, size);
}

}  // namespace quillet::chat
