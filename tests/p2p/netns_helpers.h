// Peers in network namespaces joined through a middle one: coturn there as the STUN server,
// or, where the peers cannot reach each other, the relay fixture there, one case per relay
// transport with the transports before it blocked.
#pragma once

#include <memory>
#include <string>

#include "fixtures/coturn.h"
#include "fixtures/netns.h"
#include "fixtures/relay.h"
#include "p2p/channel.h"
#include "p2p/util.h"

namespace quillet::p2p::testing_support {

// coturn on the middle's address, and the channels' default STUN server pointed at it.
inline std::unique_ptr<fixtures::StunServer> StartStun(const fixtures::PeerTopology& net) {
  auto coturn = std::make_unique<fixtures::StunServer>(net.middle_ip, net.middle.name());
  coturn->Start();
  tP2PSettings s = GetP2PSettings();
  s.StunHost = net.middle_ip;
  s.StunPort = coturn->port();
  SetP2PSettings(s);
  return coturn;
}

struct RelayCase {
  const char* name;
  bool block_udp, block_tcp;
  int transport;  // the one that must carry the data
};
inline constexpr RelayCase kRelayCases[] = {
    {"udp", false, false, fixtures::RelayServer::kUdp},
    {"tcp", true, false, fixtures::RelayServer::kTcp},
    {"ssltcp", true, true, fixtures::RelayServer::kSsl},
};

// The relay on the middle's address, serving from the middle namespace, whose firewall
// drops what reaches the ports the case blocks.
inline std::unique_ptr<fixtures::RelayServer> StartRelay(const fixtures::PeerTopology& net,
                                                         const RelayCase& c) {
  std::unique_ptr<fixtures::RelayServer> relay;
  {
    fixtures::NetnsScope in(net.middle.name());
    fixtures::RelayServer::Options o;
    o.ip = net.middle_ip;
    relay = std::make_unique<fixtures::RelayServer>(o);
    relay->Start();
  }
  std::string block;
  if (c.block_udp) block += "udp dport " + std::to_string(relay->udp_port()) + " drop; ";
  if (c.block_tcp) block += "tcp dport " + std::to_string(relay->tcp_port()) + " drop; ";
  if (!block.empty()) {
    net.middle.Nft(
        "table inet quillet_block {\n  chain in { type filter hook input priority "
        "filter; policy accept; " +
        block + "}\n}\n");
  }
  return relay;
}

// The relay's UDP, TCP and SSL-TCP ports as the channel's relay entries 0, 1 and 2.
inline void UseRelay(tP2P& session, const std::string& channel, const std::string& user,
                     const fixtures::RelayServer& relay) {
  int i = 0;
  for (int port : {relay.udp_port(), relay.tcp_port(), relay.ssl_port()}) {
    session.SetChannelServer(channel, "relay", "pw", user, port, relay.address(), i++);
  }
}

}  // namespace quillet::p2p::testing_support
