#include "jingle/callcontrol.h"

#include "platform/threadcheck.h"

namespace quillet::jingle {

using voice::TVoiceEngine;

TCallControl::TCallControl(TXMPPJingle& jingle, TVoiceEngine& engine)
    : jingle_(jingle), engine_(engine) {
  engine_.SendData = [this](const std::string& sid, std::string_view packet) {
    jingle_.SendData(sid, packet);
  };
  jingle_.OnIncomingCall = [this](const std::string& from, const std::string& sid,
                                  const xml::TXMLObject& codecs) {
    IncomingCall(from, sid, codecs);
  };
  jingle_.OnCallEnded = [this](const std::string& from, const std::string& sid) {
    CallEnded(from, sid);
  };
  jingle_.OnReceiveData = [this](p2p::tP2P& sender, p2p::pReceiveData data) {
    ReceiveData(sender, data);
  };
  jingle_.OnStreamAccepted = [this](const std::string& sid) {
    if (!StreamAccepted(sid) && OnStreamAccepted) OnStreamAccepted(sid);
  };
}

TCallControl::~TCallControl() {
  // The call component may outlive us; its events must not reach a freed object.
  jingle_.OnIncomingCall = nullptr;
  jingle_.OnCallEnded = nullptr;
  jingle_.OnReceiveData = nullptr;
  jingle_.OnStreamAccepted = nullptr;
  engine_.SendData = nullptr;
}

bool TCallControl::OfferUsable(const xml::TXMLObject& codecs) {
  for (const auto& child : codecs.Children()) {
    if (child->Name != "payload-type") continue;
    const std::string& name = child->GetAttribute("name");
    if (name == "speex" || name == "PCMU") return true;
  }
  return false;
}

std::string TCallControl::PlaceCall(const std::string& fullJid) {
  QUILLET_ASSERT_LOOP_THREAD(engine_.Loop());
  if (!engine_.CallSessionId.empty()) return {};
  std::string sid = jingle_.InitiateCall(fullJid);
  engine_.CallSessionId = sid;
  return sid;
}

void TCallControl::Accept(const std::string& sid) {
  QUILLET_ASSERT_LOOP_THREAD(engine_.Loop());
  jingle_.AcceptCall(sid, AcceptPayload);
  engine_.CallSessionId = sid;
  running_ = sid;
  engine_.StartCallAudio(TVoiceEngine::kCallBitrate);
  if (OnCallStarted) OnCallStarted(sid);
}

void TCallControl::HangUp(const std::string& sid) {
  QUILLET_ASSERT_LOOP_THREAD(engine_.Loop());
  const bool ours = engine_.CallSessionId == sid;
  jingle_.RejectCall(sid);  // raises OnCallEnded, which stops the audio
  if (ours) engine_.CallSessionId.clear();
  if (running_ == sid) running_.clear();
}

void TCallControl::IncomingCall(const std::string& from, const std::string& sid,
                                const xml::TXMLObject& codecs) {
  QUILLET_ASSERT_LOOP_THREAD(engine_.Loop());
  // Any Speex or PCMU payload will do: the accept always names Speex.
  if (!OfferUsable(codecs)) return;
  if (OnOffered) OnOffered(from, sid);
  AcceptPayload = "98";
  if (!engine_.CallSessionId.empty()) {
    jingle_.RejectCall(sid);
    if (OnBusy) OnBusy(from, sid);
    return;
  }
  engine_.CallSessionId = sid;
  if (OnRinging) OnRinging(from, sid);
}

bool TCallControl::StreamAccepted(const std::string& sid) {
  QUILLET_ASSERT_LOOP_THREAD(engine_.Loop());
  // A call by its offer, not by its channel name: that is only set once a candidate went.
  TSessionObj* session = jingle_.FindSession(sid);
  if (!session || !session->IsCall()) return false;
  running_ = sid;
  try {
    engine_.StartCallAudio(TVoiceEngine::kCallBitrate);
  } catch (const std::exception& e) {
    // Nobody above the call component's event would hear of it.
    if (OnAudioError) OnAudioError(sid, e.what());
  }
  if (OnCallStarted) OnCallStarted(sid);
  return true;
}

void TCallControl::CallEnded(const std::string& from, const std::string& sid) {
  QUILLET_ASSERT_LOOP_THREAD(engine_.Loop());
  // A second offer declined while a call runs ends too: the running call keeps its
  // microphone.
  if (engine_.CallSessionId == sid) {
    engine_.StopCapture();
    engine_.CallSessionId.clear();
  }
  if (running_ == sid) running_.clear();
  if (OnCallOver) OnCallOver(from, sid);
}

void TCallControl::ReceiveData(p2p::tP2P& sender, p2p::pReceiveData data) {
  QUILLET_ASSERT_LOOP_THREAD(engine_.Loop());
  if (!data || !data->Buffer || data->Length <= 0 || running_.empty()) return;
  const TSessionObj* call = jingle_.FindSession(running_);
  if (!call || call->Transport.get() != &sender) return;
  engine_.PlayPacket(reinterpret_cast<const std::uint8_t*>(data->Buffer),
                     static_cast<std::size_t>(data->Length));
}

}  // namespace quillet::jingle
