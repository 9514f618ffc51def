/*
 * Reads the defined condition and the text of an error, and sorts conditions by whether nobody
 * received the stanza; both readers first map the input through ErrorElement, so a stanza and its
 * error element give the same answers.
 */
#include "xmpp/stanzaerror.h"

namespace quillet::xmpp {

namespace {

// For iq, message and presence the result is null when there is no <error> child.
const xml::TXMLObject* ErrorElement(const xml::TXMLObject& e) {
  if (e.Name == "iq" || e.Name == "message" || e.Name == "presence") return e.FindChild("error");
  return &e;
}

}  // namespace

std::string StanzaErrorCondition(const xml::TXMLObject& stanza_or_error,
                                 std::string_view fallback) {
  if (const xml::TXMLObject* error = ErrorElement(stanza_or_error)) {
    for (const auto& c : error->Children()) {
      // The first non-text child wins, whatever follows it.
      if (c->Name != "text") return c->Name;
    }
  }
  return std::string(fallback);
}

std::string StanzaErrorText(const xml::TXMLObject& stanza_or_error) {
  const xml::TXMLObject* error = ErrorElement(stanza_or_error);
  const xml::TXMLObject* text = error ? error->FindChild("text") : nullptr;
  return text ? text->Text : std::string();
}

bool NobodyThere(std::string_view condition) {
  return condition == "service-unavailable" || condition == "recipient-unavailable" ||
         condition == "item-not-found" || condition == "remote-server-not-found" ||
         condition == "remote-server-timeout" || condition == "gone";
}

}  // namespace quillet::xmpp
