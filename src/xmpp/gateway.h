// TXMPPGateway: finds the server's gateways to other messaging networks in its service
// discovery and registers the user's account of such a network with them
// (jabber:iq:register).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "xmpp/xmpp.h"

namespace quillet::xmpp {

// One gateway found in service discovery; kept for the component's life. Text fields
// hold the decoded values.
struct TGatewayRec {
  std::string Jid;    // `from` of the disco#info answer
  std::string Name;   // `name` of the identity
  std::string Kind;   // `type` of the identity: the legacy network
  bool Busy = false;  // a registration or removal request is under way
  bool Registered = false;
  bool Online = false;  // the last presence from the gateway was not unavailable
  // The error condition of the last refused registration or removal; empty after success.
  std::string Error;
};
using PGatewayrec = TGatewayRec*;

class TXMPPGateway : public TXMPPExtension {
 public:
  // Further fields of a registration form: element name and value.
  using Fields = std::vector<std::pair<std::string, std::string>>;

  TXMPPGateway() = default;
  ~TXMPPGateway() override;

  // The first record with exactly this JID, or null.
  PGatewayrec FindGateway(const std::string& jid) const;
  size_t GatewayCount() const { return gateways_.size(); }
  PGatewayrec GetGateway(size_t index) const;

  // Each of these does nothing for a JID that is not a known gateway; sending raises the
  // engine's "Not connected" when it is not active.
  // Asks for the registration fields; the answer comes with OnGatewayRegInfo.
  void RequestRegistration(const std::string& jid);
  // Registers; the answer comes with OnGatewayRegistered.
  void RegisterGateway(const std::string& jid, const std::string& username,
                       const std::string& password);
  // The same with further fields after the password. A field name that is not a plain XML
  // name raises EXMPPException and nothing is sent.
  void RegisterGateway(const std::string& jid, const std::string& username,
                       const std::string& password, const Fields& extra);
  // Cancels a registration (when there is one) and removes the gateway and every contact
  // behind it from the roster.
  void UnregisterGateway(const std::string& jid);

  std::function<void(PGatewayrec gateway)> OnGateway;
  std::function<void(const std::string& jid, const std::string& username,
                     const std::string& password)>
      OnGatewayRegInfo;
  // After the answer to a registration or a removal.
  std::function<void(PGatewayrec gateway)> OnGatewayRegistered;

  void DoDisconnected() override;
  void DoLoggedIn() override;
  void DoServiceInfo(xml::TXMLObject& info) override;

 protected:
  void DoXMPPChanged(TXMPP* previous) override;

 private:
  enum class Request { kFields, kRegister, kRemove };
  struct Pending {
    std::string jid;
    Request request;
  };

  void Send(const std::string& jid, Request request, const std::string& id, const std::string& xml);
  // The pending request this answer belongs to, or null when it is not from the gateway
  // the request went to (its handler then stays for the real answer).
  const Pending* Answered(xml::TXMLObject& iq, Request request) const;
  void Done(xml::TXMLObject& iq, xml::TXMLHandler handler);
  bool RemovalPending(const std::string& jid) const;
  void DropHandlers(TXMPP* engine);

  void HandlePresence(xml::TXMLObject& presence);
  void HandleMessage(xml::TXMLObject& message);
  void HandleError(xml::TXMLObject& iq);
  void HandleFields(xml::TXMLObject& iq);
  void HandleRegistered(xml::TXMLObject& iq);
  void HandleRemoved(xml::TXMLObject& iq);

  std::vector<std::unique_ptr<TGatewayRec>> gateways_;
  std::unordered_map<std::string, Pending> pending_;  // by request id
  bool handlers_registered_ = false;
};

}  // namespace quillet::xmpp
