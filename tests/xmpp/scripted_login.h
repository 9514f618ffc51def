// Scripted server steps for a whole login, shared by the tests that start from one.
#pragma once

#include <initializer_list>
#include <string>

#include "scripted_server.h"

namespace quillet::xmpp::scripted {

using testing::ScriptedServer;

inline const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='c2s_4711' from='quillet.test' "
    "version='1.0'>";

inline std::string Features(std::string inner) {
  return "<stream:features>" + inner + "</stream:features>";
}
inline std::string Mechanisms(std::initializer_list<const char*> names) {
  std::string out = "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>";
  for (const char* n : names) out += std::string("<mechanism>") + n + "</mechanism>";
  return out + "</mechanisms>";
}
inline const std::string kBindFeatures = Features(
    "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
    "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session>");

// The id attribute of the last iq in `text`.
inline std::string IdOf(const std::string& text) {
  size_t at = text.rfind("id=\"");
  if (at == std::string::npos) return {};
  at += 4;
  return text.substr(at, text.find('"', at) - at);
}

inline ScriptedServer::Reply Result(std::string inner = {}) {
  return [inner](const std::string& got) {
    return "<iq type='result' id='" + IdOf(got) + "'>" + inner + "</iq>";
  };
}

// Bind, session and roster after a successful SASL exchange.
inline void ScriptBindToRoster(ScriptedServer& s, const std::string& roster_items = {}) {
  s.Expect("<stream:stream", kHeader + kBindFeatures)
      .ExpectThen("</bind></iq>",
                  Result("<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>juliet@quillet.test/"
                         "home</jid></bind>"))
      .ExpectThen("xmpp-session\"/></iq>", Result())
      .ExpectThen("<query xmlns=\"jabber:iq:roster\"/></iq>",
                  Result("<query xmlns='jabber:iq:roster'>" + roster_items + "</query>"));
}

// The whole login of a server that offers PLAIN only and no TLS.
inline void ScriptPlainLogin(ScriptedServer& s, const std::string& roster_items = {}) {
  s.Expect("version=\"1.0\">", kHeader + Features(Mechanisms({"PLAIN"})))
      .Expect("</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  ScriptBindToRoster(s, roster_items);
}

}  // namespace quillet::xmpp::scripted
