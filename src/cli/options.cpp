/*
 * Turns quillet-cli's argument list into a TCliOptions and holds the usage text printed for it.
 * ParseCliOptions walks the arguments once. Each option before the command is tried first against
 * the account options shared with the desktop program, then against this program's own. Everything
 * from the first non-option argument on is collected as the command with its arguments. A wrong
 * option stops the walk with a reason for the caller to print, and on success the chosen home
 * folder is published through the environment.
 */
#include "cli/options.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace quillet::cli {

// Options written after COMMAND, such as --seconds or --wait-reply, are not read by the option
// parser: it hands them on inside the command vector, and each command checks its own.
const char kUsage[] =
    "usage: quillet-cli [OPTIONS] COMMAND [ARGS]\n"
    "options:\n"
    "  --jid USER@DOMAIN          the account\n"
    "  --password P | --password-file F\n"
    "  --server HOST --port N     where to connect (default: the account's domain, 5222)\n"
    "  --tls none|auto|required   STARTTLS policy (default required)\n"
    "  --ca-file PEM              trusted CAs instead of the system's\n"
    "  --trust-fingerprint SHA256 accept this server certificate although it does not verify\n"
    "  --srv                      find the server by DNS SRV\n"
    "  --dns-server IP[:PORT]     DNS server for every look-up (repeatable; default: system)\n"
    "  --resource R               resource to bind (default quillet1)\n"
    "  --timeout SECONDS          give up a login after this long (default 30)\n"
    "  --home DIR                 keep all files under DIR\n"
    "  --debug                    engine progress and traffic on stderr\n"
    "  --audio-in DEV --audio-out DEV\n"
    "                             sound devices for calls (default: the sound server's)\n"
    "  --stun HOST[:PORT]         STUN server for calls and shares (default: none)\n"
    "  --p2p-address IP           a local address to offer for calls and shares (repeatable;\n"
    "                             default: the addresses of the network interfaces)\n"
    "commands:\n"
    "  parse FILE                 print a captured inbound stream (- for standard input) as\n"
    "                             JSON lines: the stream header, then every stanza\n"
    "  login                      log in, print {\"event\":\"logged-in\",\"jid\":...}, log out\n"
    "  register                   create the account in-band\n"
    "  raw XML [--seconds N]      log in, send one stanza, print what arrives for N seconds\n"
    "  roster                     print the contacts, one line each\n"
    "  send JID TEXT [--wait-reply N]\n"
    "                             send a chat message (and print the contact's answer)\n"
    "  add JID [GROUP]            add a contact and ask for its presence\n"
    "  remove JID                 remove a contact (a gateway JID: all its contacts)\n"
    "  group JID GROUP            move a contact to another group\n"
    "  nudge JID                  nudge a contact\n"
    "  version JID                ask a JID for its software version\n"
    "  presence SHOW [STATUS] [--seconds N]\n"
    "                             set the presence (available, chat, away, xa, dnd) and keep\n"
    "                             it for N seconds (default 0: until the server confirms it)\n"
    "  vcard-get JID              print a profile card ({\"event\":\"vcard\",...})\n"
    "  vcard-set [--nick N] [--name N] [--email E] [--phone P] [--photo FILE]\n"
    "                             publish the own profile card (it replaces the old one)\n"
    "  gateways                   print the server's gateways to other networks and whether\n"
    "                             the account is registered with each\n"
    "  gateway-register JID username=U password=P [FIELD=VALUE...]\n"
    "                             register the account of the other network with a gateway\n"
    "  send-file FULLJID PATH     offer a file (over the server's bytestreams proxy); prints\n"
    "                             its progress, exit 0 once the transfer has completed\n"
    "  share FULLJID PATH         offer a file over the peer-to-peer channel (to a contact\n"
    "                             running this program); prints its progress, exit 0 once\n"
    "                             the contact has the whole file\n"
    "  receive-files DIR [--seconds N]\n"
    "                             accept every file offered for N seconds (default 60) into\n"
    "                             DIR, over either route; prints each received file with its\n"
    "                             SHA-256\n"
    "  rooms [SERVICE]            print the rooms of a conference service (default: the\n"
    "                             first one the server lists)\n"
    "  join ROOM NICK [--seconds N]\n"
    "                             enter a room (creating it when it does not exist) and print\n"
    "                             every room presence, message, nudge and invitation for N\n"
    "                             seconds (default 60)\n"
    "  say ROOM TEXT              enter a room under the account's user name, say TEXT, leave\n"
    "  invite ROOM JID            enter a room, invite JID into it through the room, leave\n"
    "  call FULLJID [--seconds N] place a voice call; once it is answered keep it N seconds\n"
    "                             (default 10) or until the contact hangs up, then print the\n"
    "                             packet counts; exit 0 when the call was answered\n"
    "  answer [--seconds N]       wait up to N seconds (default 60) for a voice call, answer\n"
    "                             it and keep it until the caller hangs up (or N seconds in\n"
    "                             all), then print the packet counts\n"
    "  listen [--seconds N]       print every message, chat state, nudge, presence,\n"
    "                             subscription and roster event (default 60 s)\n"
    "  echo [--seconds N]         like listen, answering chat messages with their body,\n"
    "                             approving subscription requests and accepting files into\n"
    "                             received/ under --home (else the current folder)\n";

// Fills `o` in place, so fields no option names keep their defaults (timeout 30, debug off), and
// returns the first problem found or nullopt. An empty command vector is not an error here.
// Example: --debug --timeout 10 join r@c me --seconds 5 gives debug true, timeout_s 10 and command
// {join, r@c, me, --seconds, 5}.
std::optional<std::string> ParseCliOptions(const std::vector<std::string>& args, TCliOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Once the command has started, every later argument goes to it, even one that begins with
    // "--".
    if (!a.starts_with("--") || !o.command.empty()) {
      o.command.push_back(a);
      continue;
    }
    bool taken = false;
    // The shared account options are tried first. A reason from them ends the parse, and `taken`
    // says the option was recognised there.
    if (auto bad = app::TakeAccountOption(args, i, o, taken)) return bad;
    if (taken) continue;
    // --debug is the only option of this program that takes no value, so it is checked before a
    // value is required.
    if (a == "--debug") {
      o.debug = true;
      continue;
    }
    // Every remaining option needs the next argument as its value. `i` is advanced past that value
    // so the loop does not read it as a command word.
    if (i + 1 >= args.size()) return a + " needs a value";
    const std::string& v = args[++i];
    if (a == "--audio-in") {
      o.audio_in = v;
    } else if (a == "--audio-out") {
      o.audio_out = v;
    } else if (a == "--p2p-address") {
      in_addr ip{};
      // inet_pton returns 1 only for a well-formed IPv4 address. The text itself, not the parsed
      // bytes, is kept, and each repetition of the option adds another address.
      if (inet_pton(AF_INET, v.c_str(), &ip) != 1) return "bad IPv4 address: " + v;
      o.p2p_addresses.push_back(v);
    } else if (a == "--timeout") {
      // The bounds 1 and 3600 are handed to app::ParseNumber. An empty result means the value is
      // refused and the whole parse fails.
      auto n = app::ParseNumber(v, 1, 3600);
      if (!n) return "bad timeout: " + v;
      o.timeout_s = *n;
    } else {
      return "unknown option " + a;
    }
  }
  // Every part of the program (the peer-to-peer log among them) finds its folders the same way.
  if (!o.home.empty()) setenv("QUILLET_HOME", o.home.c_str(), 1);
  // Reached only when every option was recognised and valid. The setenv above replaces any
  // inherited QUILLET_HOME, while without --home the inherited one stays.
  return std::nullopt;
}

}  // namespace quillet::cli
