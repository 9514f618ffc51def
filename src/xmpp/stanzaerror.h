// Reading the condition of an error: one place for what every component asks of an error
// answer, a SASL failure or a stream error.
#pragma once

#include <string>
#include <string_view>

#include "xml/xmlobject.h"

namespace quillet::xmpp {

// The defined condition: the first child that is not <text>. Takes a stanza (its <error>
// child is read) or the error element itself (<error>, a SASL <failure>, <stream:error>).
// `fallback` when there is none.
std::string StanzaErrorCondition(const xml::TXMLObject& stanza_or_error,
                                 std::string_view fallback = {});
// The error's <text>, empty when it has none.
std::string StanzaErrorText(const xml::TXMLObject& stanza_or_error);
// Whether a condition says nobody was there to take the stanza (a resource gone offline, an
// unknown user or server) rather than that someone refused it.
bool NobodyThere(std::string_view condition);

}  // namespace quillet::xmpp
