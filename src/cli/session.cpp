#include "cli/session.h"

#include <cstdio>

#include "cli/json.h"
#include "xml/registry.h"
#include "xmpp/iqtracker.h"

namespace quillet::cli {

using namespace std::chrono_literals;
using xml::TXMLObject;

Session::Session(const TCliOptions& o)
    : o_(o),
      paths_(platform::TPaths::Resolve(o.home)),
      components_(loop_, paths_),
      xmpp_(components_.XMPP()) {
  xmpp_.SetUserName(o.jid);
  xmpp_.SetPassword(o.password);
  // Straight to the account's domain unless told otherwise.
  xmpp_.SetServer(xmpp_.Domain());
  xmpp_.SetUseDNSSrv(o.srv);
  app::TAccountOptions account = o;
  if (account.tls.empty()) account.tls = "required";
  app::ApplyAccountOptions(xmpp_, account);
  xmpp_.OnDebug = [this](const std::string& text, bool) {
    if (o_.debug) std::fprintf(stderr, "debug: %s\n", text.c_str());
  };
  if (o.debug) {
    xmpp_.OnSendXML = [](const std::string& x) { std::fprintf(stderr, "sent: %s\n", x.c_str()); };
  }
  xmpp_.BeforeParsing = [this](const std::string& x) {
    if (o_.debug) std::fprintf(stderr, "received: %s\n", x.c_str());
    if (on_raw_) on_raw_(x);
  };
  // What a failure reports: the engine's cause (the first one of the connection).
  using xmpp::TXMPPFailure;
  xmpp_.AfterAuthenticate = [this](bool ok, const TXMPPFailure& f) {
    auth_ = ok;
    if (!ok) reason_ = FailureReason(f);
  };
  xmpp_.AfterRegistered = [this](bool ok, const TXMPPFailure& f) {
    registered_ = ok;
    if (!ok) reason_ = FailureReason(f);
  };
  xmpp_.OnDisconnected = [this](const TXMPPFailure& f) {
    disconnected_ = true;
    if (reason_.empty() && f.Kind != xmpp::TXMPPFailureKind::ClosedByUser) {
      reason_ = FailureReason(f);
    }
  };

  // Calls and shares: the STUN server and local addresses of the options, and the sound
  // devices.
  if (auto bad = app::ApplyStunServer(components_.Jingle(), o.stun)) {
    std::fprintf(stderr, "STUN server not used: %s\n", bad->c_str());
  }
  if (!o.p2p_addresses.empty()) {
    components_.Jingle().TransportOptions.Addresses = [a = o.p2p_addresses] { return a; };
  }
  components_.Voice().dei.Device = o.audio_in;
  components_.Voice().deo.Device = o.audio_out;
}

Session::~Session() {
  xmpp_.BeforeParsing = nullptr;
  xmpp_.OnSendXML = nullptr;
  xmpp_.AfterAuthenticate = nullptr;
  xmpp_.AfterRegistered = nullptr;
}

int Session::Connect() {
  try {
    xmpp_.Connect();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  loop_.RunUntil([&] { return auth_.has_value() || disconnected_; }, Timeout());
  if (!auth_) {
    if (!disconnected_) return Fail("login timed out");
    return Fail(Reason("disconnected before the login finished"));
  }
  if (!*auth_) return Fail(Reason("authentication failed"));
  return 0;
}

int Session::Logout() {
  if (xmpp_.Active()) xmpp_.Disconnect();
  loop_.RunUntil([&] { return disconnected_; }, 5s);
  return 0;
}

// Waits for the disco#info answers of the server's items (a few seconds at most: an item
// that answers with an error is never counted), or until `enough` holds.
void Session::AwaitServiceInfo(const std::function<bool()>& enough) {
  loop_.RunUntil(
      [&] {
        return disconnected_ || (enough && enough()) ||
               xmpp_.ServiceInfo().size() >= xmpp_.ServiceJids().size();
      },
      5s);
}

// Asks `to` for its disco#info and waits for the answer, dispatched after everything that
// came before it. False when none came.
bool Session::AwaitAnswer(const std::string& to) {
  bool answered = false;
  Catch answer{[&](TXMLObject& e) { answered |= AnswerFrom(e, to); }};
  const std::string id = xmpp_.NextId(), path = "/iq[@id=\"" + id + "\"]/";
  xmpp_.RegisterXML(path, quillet::xml::TXMLHandler::Of<&Catch::Got>(&answer));
  xmpp_.SendXML("<iq type=\"get\" id=\"" + id + "\" to=\"" + quillet::xml::EscapeXML(to) +
                "\"><query xmlns=\"http://jabber.org/protocol/disco#info\"/></iq>");
  loop_.RunUntil([&] { return answered || disconnected_; }, Timeout());
  Unregister(path, quillet::xml::TXMLHandler::Of<&Catch::Got>(&answer));
  return answered;
}

bool Session::AnswerFrom(const TXMLObject& iq, const std::string& to) const {
  return xmpp::IqAnswerFrom(to, iq.Attr("from"), xmpp_.UserName());
}

void Session::Unregister(const std::string& path, quillet::xml::TXMLHandler handler) {
  try {
    xmpp_.UnregisterXML(path, handler);
  } catch (const std::exception&) {
    // dropped with the connection already
  }
}

std::string Session::Reason(const std::string& fallback) const {
  return reason_.empty() ? fallback : reason_;
}

}  // namespace quillet::cli
