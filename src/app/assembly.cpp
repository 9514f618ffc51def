#include "app/assembly.h"

namespace quillet::app {

TAssembly::TAssembly(platform::EventLoop& loop, const platform::TPaths& paths) {
  xmpp_ = std::make_unique<xmpp::TXMPP>(loop);
  // Attached in the order their hooks run: file transfer, profile cards, custom emoticons,
  // gateways, group chat, call signalling.
  file_ = std::make_unique<filetransfer::TXMPPFile>();
  file_->SetXMPP(xmpp_.get());
  file_->SetTransferModes(filetransfer::OptionBit(xmpp::toSOCKS5));
  vcard_ = std::make_unique<xmpp::TXMPPVCard>();
  vcard_->SetXMPP(xmpp_.get());
  vcard_->SetAvatarDir(paths.CacheDir().string());
  emoticon_ = std::make_unique<chat::TXMPPEmoticon>();
  emoticon_->SetXMPP(xmpp_.get());
  emoticon_->SetEmoDir(paths.CustomIconsDir().string());
  emoticon_->SetCacheDir(paths.CacheDir().string());
  gateway_ = std::make_unique<xmpp::TXMPPGateway>();
  gateway_->SetXMPP(xmpp_.get());
  muc_ = std::make_unique<muc::TXMPPMuc>();
  muc_->SetXMPP(xmpp_.get());
  jingle_ = std::make_unique<jingle::TXMPPJingle>();
  jingle_->SetXMPP(xmpp_.get());
  jingle_->XMPPFile = file_.get();
  voice_ = std::make_unique<voice::TVoiceEngine>(loop);
  // The call rules take the call component's call events themselves.
  calls_ = std::make_unique<jingle::TCallControl>(*jingle_, *voice_);
}

TAssembly::~TAssembly() {
  // Events of the engine's last moments must not reach a half-destroyed owner.
  xmpp_->OnDisconnected = nullptr;
  xmpp_->OnDebug = nullptr;
  calls_.reset();  // gives the call component's events back
  voice_.reset();
  jingle_.reset();
  muc_.reset();
  gateway_.reset();
  emoticon_.reset();
  vcard_.reset();
  file_.reset();
  xmpp_.reset();
}

void TAssembly::SetSavePath(const std::string& dir) {
  file_->SetSavePath(dir);
  jingle_->SetSavePath(dir);
}

}  // namespace quillet::app
