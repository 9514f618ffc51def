// The engine and its components, made and attached in their order with their settings:
// what both programs run. The desktop core and quillet-cli differ only in what they do
// with the events.
#pragma once

#include <memory>
#include <string>

#include "chat/xmppemoticon.h"
#include "filetransfer/xmppfile.h"
#include "jingle/callcontrol.h"
#include "jingle/jingle.h"
#include "muc/muc.h"
#include "platform/eventloop.h"
#include "platform/paths.h"
#include "voice/engine.h"
#include "xmpp/gateway.h"
#include "xmpp/vcard.h"
#include "xmpp/xmpp.h"

namespace quillet::app {

class TAssembly {
 public:
  TAssembly(platform::EventLoop& loop, const platform::TPaths& paths);
  // Components go before the engine they are attached to.
  ~TAssembly();
  TAssembly(const TAssembly&) = delete;
  TAssembly& operator=(const TAssembly&) = delete;

  xmpp::TXMPP& XMPP() { return *xmpp_; }
  filetransfer::TXMPPFile& File() { return *file_; }
  xmpp::TXMPPVCard& VCard() { return *vcard_; }
  chat::TXMPPEmoticon& Emoticon() { return *emoticon_; }
  xmpp::TXMPPGateway& Gateway() { return *gateway_; }
  muc::TXMPPMuc& Muc() { return *muc_; }
  jingle::TXMPPJingle& Jingle() { return *jingle_; }
  voice::TVoiceEngine& Voice() { return *voice_; }
  jingle::TCallControl& Calls() { return *calls_; }

  // Where both file routes save what they receive.
  void SetSavePath(const std::string& dir);

 private:
  std::unique_ptr<xmpp::TXMPP> xmpp_;
  std::unique_ptr<filetransfer::TXMPPFile> file_;
  std::unique_ptr<xmpp::TXMPPVCard> vcard_;
  std::unique_ptr<chat::TXMPPEmoticon> emoticon_;
  std::unique_ptr<xmpp::TXMPPGateway> gateway_;
  std::unique_ptr<muc::TXMPPMuc> muc_;
  std::unique_ptr<jingle::TXMPPJingle> jingle_;
  std::unique_ptr<voice::TVoiceEngine> voice_;
  std::unique_ptr<jingle::TCallControl> calls_;
};

}  // namespace quillet::app
