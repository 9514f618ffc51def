// The program's one call: placing, answering and ending it, and starting and stopping the
// voice engine as the call component reports. Windows (or quillet-cli) show what it
// reports; it keeps the rules that hold whatever shows the call.
#pragma once

#include <functional>
#include <string>

#include "jingle/jingle.h"
#include "p2p/channel.h"
#include "voice/engine.h"
#include "xml/xmlobject.h"

namespace quillet::jingle {

class TCallControl {
 public:
  // Takes the call component's call events (incoming call, call ended, received data,
  // stream accepted) for itself; they are given back when it goes.
  TCallControl(TXMPPJingle& jingle, voice::TVoiceEngine& engine);
  ~TCallControl();
  TCallControl(const TCallControl&) = delete;
  TCallControl& operator=(const TCallControl&) = delete;

  // The payload named when the user accepts a call.
  std::string AcceptPayload = "98";

  // Offers a call to a full JID. Empty when a call exists already: the program has one.
  std::string PlaceCall(const std::string& fullJid);
  // The user accepts an offered call: the accept goes out and audio starts.
  void Accept(const std::string& sid);
  // Declines, cancels or hangs up; the call component then reports the end.
  void HangUp(const std::string& sid);

  // A call is offered with a payload this program takes (before the busy rule).
  std::function<void(const std::string& from, const std::string& sid)> OnOffered;
  // An offered call is ringing (it was not declined).
  std::function<void(const std::string& from, const std::string& sid)> OnRinging;
  // An offer the program declined at once, because a call exists already.
  std::function<void(const std::string& from, const std::string& sid)> OnBusy;
  // Audio runs: the peer accepted ours, or we accepted theirs.
  std::function<void(const std::string& sid)> OnCallStarted;
  std::function<void(const std::string& from, const std::string& sid)> OnCallOver;
  // The peer accepted our call but the sound devices could not start: the call goes on
  // without sound (what went wrong is the device's error message).
  std::function<void(const std::string& sid, const std::string& error)> OnAudioError;
  // The peer accepted a session that is not a call (a share): that is the owner's.
  std::function<void(const std::string& sid)> OnStreamAccepted;

 private:
  // Whether an offer names a payload this program can take: Speex or PCMU.
  static bool OfferUsable(const xml::TXMLObject& codecs);

  // The call component's events.
  void IncomingCall(const std::string& from, const std::string& sid, const xml::TXMLObject& codecs);
  // True when the session is a call (it then runs).
  bool StreamAccepted(const std::string& sid);
  void CallEnded(const std::string& from, const std::string& sid);
  // Only the running call's transport reaches the engine: not a ringing offer's, nor any
  // other session's.
  void ReceiveData(p2p::tP2P& sender, p2p::pReceiveData data);

  TXMPPJingle& jingle_;
  voice::TVoiceEngine& engine_;
  // The call whose audio runs (accepted by either side); empty while none does.
  std::string running_;
};

}  // namespace quillet::jingle
