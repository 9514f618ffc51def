// quillet-cli's output: one JSON object per line on stdout, reasons on stderr.
#pragma once

#include <string>
#include <string_view>

#include "xml/xmlobject.h"
#include "xmpp/types.h"

namespace quillet::cli {

// Appends `text` as a JSON string. Invalid UTF-8 bytes become U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// {"name":…,"attributes":{…},"text":…,"children":[…]}; attribute values as received.
void AppendElementJson(std::string& out, const xml::TXMLObject& element);
// The same members without the braces; without content only name and attributes.
void AppendElementFields(std::string& out, const xml::TXMLObject& element, bool content);

// A line on stdout, flushed at once: scripts read it as it comes.
void PrintLine(const std::string& line);
// "quillet-cli: REASON" on stderr; the exit status of a failure (1).
int Fail(const std::string& reason);

// `text` as a JSON string.
std::string Json(const std::string& text);
// {"event":EVENT, the element's members}.
std::string StanzaLine(const xml::TXMLObject& e, bool content = true, const char* event = "stanza");
std::string FullJid(const std::string& jid, const std::string& resource);
const char* SubscriptionName(xmpp::TXMPPSubscription s);
const char* ShowName(xmpp::TXMPPShowType show);

}  // namespace quillet::cli
