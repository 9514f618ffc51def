#include "xmpp/socketthread.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "xml/parser.h"
#include "xmpp/stanzaerror.h"

namespace quillet::xmpp {

using platform::Payload;
using platform::TcpStream;

namespace {

constexpr std::string_view kStreamNamespace = "http://etherx.jabber.org/streams";
constexpr std::chrono::milliseconds kTlsHandshakeTimeout{10000};
// Nothing needs a periodic turn; this only bounds a wait should a wake-up ever be missed.
constexpr std::chrono::milliseconds kIdleWait{1000};
// A server that sends faster than the engine handles stanzas is not read from while this
// many wait (TCP then holds it back), and is read again once the engine has caught up.
constexpr size_t kBacklogHighWater = 4096;
constexpr size_t kBacklogLowWater = 1024;
// After our `</stream:stream>`, how long the server may take to close its stream before the
// socket is closed anyway (RFC 6120 4.4).
constexpr std::chrono::milliseconds kCloseWait{2000};
constexpr std::string_view kStreamClose = "</stream:stream>";

TXMPPFailureKind NetFailure(platform::NetErrorKind kind) {
  switch (kind) {
    case platform::NetErrorKind::kHostNotFound: return TXMPPFailureKind::DnsNotFound;
    case platform::NetErrorKind::kRefused: return TXMPPFailureKind::ConnectionRefused;
    case platform::NetErrorKind::kTimedOut: return TXMPPFailureKind::TimedOut;
    case platform::NetErrorKind::kTls: return TXMPPFailureKind::TlsFailed;
    case platform::NetErrorKind::kCancelled:
    case platform::NetErrorKind::kOther: break;
  }
  return TXMPPFailureKind::NetworkError;
}

TXMPPFailureKind CertificateFailure(platform::CertProblem problem) {
  switch (problem) {
    case platform::CertProblem::kWrongHost: return TXMPPFailureKind::CertificateWrongHost;
    case platform::CertProblem::kNotYetValid:
    case platform::CertProblem::kExpired: return TXMPPFailureKind::CertificateExpired;
    default: return TXMPPFailureKind::CertificateNotTrusted;
  }
}

// Leaves the connection's work early: the cause is set already, or none is wanted.
struct StopHere {};

}  // namespace

struct TSocketThread::Impl : xml::StreamReader::Sink {
  Impl(platform::MessageTarget::Poster t, uint64_t g, TSocketConfig c)
      : target(std::move(t)), generation(g), config(std::move(c)) {
    if (config.tls.host.empty()) config.tls.host = config.stream_domain;
  }

  platform::MessageTarget::Poster target;
  const uint64_t generation;
  TSocketConfig config;
  platform::WakeFd wake;

  // Shared with the main thread.
  std::mutex send_lock;
  std::string outbound;
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> tls_requested{false};
  // The hand-over. Messages posted and not yet acknowledged, and those waiting for that.
  // The acknowledgement posts the next waiting message itself, on the main thread, so a
  // stanza costs no wake-up of this thread; one message in flight and the order stay.
  std::mutex handover_lock;
  int outstanding = 0;
  std::deque<std::pair<uint32_t, TSocketMessage>> backlog;

  // The thread's own.
  TcpStream stream;
  xml::StreamReader reader;
  std::string end_reason;
  TXMPPFailure end_cause;
  std::string tls_note;
  std::optional<platform::ChannelBinding> secured;  // handed over after the restart
  bool close_sent = false;  // our `</stream:stream>` has gone out
  std::jthread thread;

  // Called with handover_lock held.
  void PostLocked(uint32_t code, TSocketMessage msg) {
    msg.generation = generation;
    ++outstanding;
    target.Post(code, Payload::Make<TSocketMessage>(std::move(msg)));
  }

  // Outside the hand-over order (started, connected, ended); still acknowledged.
  void PostNow(uint32_t code, TSocketMessage msg) {
    std::lock_guard lock(handover_lock);
    PostLocked(code, std::move(msg));
  }

  void PostQueued(uint32_t code, TSocketMessage msg) {
    std::lock_guard lock(handover_lock);
    if (outstanding == 0 && backlog.empty()) {
      PostLocked(code, std::move(msg));
    } else {
      backlog.emplace_back(code, std::move(msg));
    }
  }

  // Main thread.
  void Acknowledged() {
    bool resume = false;
    {
      std::lock_guard lock(handover_lock);
      if (outstanding > 0) --outstanding;
      if (outstanding == 0 && !backlog.empty()) {
        auto [code, msg] = std::move(backlog.front());
        backlog.pop_front();
        PostLocked(code, std::move(msg));
      }
      resume = backlog.size() == kBacklogLowWater;
    }
    if (resume) wake.Signal();  // reading had paused for a full backlog
  }

  bool BacklogFull() {
    std::lock_guard lock(handover_lock);
    return backlog.size() >= kBacklogHighWater;
  }

  void DropBacklog() {
    std::lock_guard lock(handover_lock);
    backlog.clear();
  }

  // After the thread is gone: an end still waiting behind stanzas is posted at once, so the
  // engine hears of it; the stanzas are dropped, the engine has stopped listening.
  void FlushEnd() {
    std::lock_guard lock(handover_lock);
    for (auto& [code, msg] : backlog) {
      if (code == XM_ENDED) PostLocked(code, std::move(msg));
    }
    backlog.clear();
  }

  static TSocketMessage Text(std::string text) {
    TSocketMessage m;
    m.has_text = true;
    m.text = std::move(text);
    return m;
  }

  // StreamReader::Sink
  void OnRawText(std::string_view text) override {
    PostQueued(XM_RAWTEXT, Text(std::string(text)));
  }
  bool OnHeader(const xml::TXMLObject& root) override {
    if (root.GetAttribute("xmlns") != "jabber:client" ||
        root.GetAttribute("xmlns:stream") != kStreamNamespace) {
      End(TXMPPFailureKind::NotXmpp, "stream header with wrong namespaces");
      return false;
    }
    PostQueued(XM_CONNECTED, Text(root.GetAttribute("id")));
    return true;
  }
  void OnStanza(std::unique_ptr<xml::TXMLObject> stanza) override {
    if (stanza->Name == "stream:error") {
      // Read here: the close that follows ends the thread with this cause.
      TXMPPFailure f{TXMPPFailureKind::StreamError, StanzaErrorCondition(*stanza, "undefined-condition"),
                     StanzaErrorText(*stanza), {}, {}};
      std::string why = "stream error from the server: " + f.Condition;
      if (!f.ServerText.empty()) why += " (" + f.ServerText + ")";
      End(std::move(f), std::move(why));
    }
    TSocketMessage m;
    m.stanza = std::move(stanza);
    PostQueued(XM_STANZA, std::move(m));
  }

  // The first cause stays: a stream error is followed by the server's close.
  void End(TXMPPFailure cause, std::string reason) {
    if (end_cause) return;
    end_cause = std::move(cause);
    end_reason = std::move(reason);
  }
  void End(TXMPPFailureKind kind, std::string reason) {
    TXMPPFailure cause;
    cause.Kind = kind;
    End(std::move(cause), std::move(reason));
  }

  void PostDebug(std::string text) { PostQueued(XM_DEBUG, Text(std::move(text))); }

  // Where to connect, in order: the domain's SRV targets, else the host (or the domain)
  // itself. Empty, with the end set, when the search ends here.
  std::vector<platform::SrvTarget> Targets() {
    using Status = platform::SrvLookup::Status;
    if (!config.use_srv) return {{config.host, config.port, {}}};
    // An address as the domain has no service records (RFC 6120 3.2.1).
    if (platform::IsAddress(config.stream_domain)) return {{config.stream_domain, config.port, {}}};
    const auto servers =
        config.dns_servers.empty() ? platform::SystemDnsServers() : config.dns_servers;
    platform::SrvLookup srv = platform::LookupSRV(config.stream_domain, servers, config.srv_random);
    switch (srv.status) {
      case Status::kFound:
        for (const auto& t : srv.targets) {
          PostDebug("Found SRV: " + (t.addresses.empty() ? t.host : t.addresses.front()) + " " +
                    std::to_string(t.port));
        }
        return srv.targets;
      case Status::kNotAvailable:
        // No fall-back to the domain's address: the domain said there is nothing to find.
        End(TXMPPFailureKind::ServiceNotOffered, srv.error);
        return {};
      case Status::kFailed:
        if (!config.dns_servers.empty()) {
          End(TXMPPFailureKind::DnsNotFound, srv.error);
          return {};
        }
        break;  // no system DNS server answers: the system's resolver may still know the name
      case Status::kNoRecords:
        break;
    }
    PostDebug(srv.error + "; trying " + config.stream_domain + " itself");
    return {{config.stream_domain, config.port, {}}};
  }

  // Tries every address of every target in turn until one accepts (RFC 6120 3.2.1 4-6).
  // Returns false when the end is set; raises NetError with the last attempt's failure.
  bool ConnectToServer(const std::stop_token& stop) {
    using std::chrono::milliseconds;
    std::vector<platform::SrvTarget> targets = Targets();
    if (targets.empty()) return false;
    auto cancelled = [&] { return stop.stop_requested(); };
    milliseconds budget = config.connect_timeout;
    platform::NetError last("no server to connect to", platform::NetErrorKind::kHostNotFound);
    for (size_t i = 0; i < targets.size(); ++i) {
      if (stop.stop_requested()) return false;
      platform::SrvTarget& t = targets[i];
      if (t.addresses.empty()) {
        platform::HostLookup found = platform::ResolveHost(t.host, config.dns_servers);
        if (found.status != platform::HostLookup::Status::kOk) {
          if (i + 1 < targets.size()) PostDebug(found.error);
          last = platform::NetError(found.error,
                                    found.status == platform::HostLookup::Status::kNotFound
                                        ? platform::NetErrorKind::kHostNotFound
                                        : platform::NetErrorKind::kOther);
          continue;
        }
        t.addresses = std::move(found.addresses);
      }
      for (size_t j = 0; j < t.addresses.size(); ++j) {
        if (budget.count() <= 0) {
          throw platform::NetError("no server of " + config.stream_domain + " answered within " +
                                       std::to_string(config.connect_timeout.count()) + " ms",
                                   platform::NetErrorKind::kTimedOut);
        }
        const size_t attempts_left = (t.addresses.size() - j) + (targets.size() - i - 1);
        const milliseconds share = std::max(milliseconds(1), budget / long(attempts_left));
        const std::string& address = t.addresses[j];
        // The engine has logged the host and port it was given; anything else is news.
        if (address != config.host || t.port != config.port) {
          PostDebug("Trying " + address + " port " + std::to_string(t.port) +
                    (address == t.host ? "" : " (" + t.host + ")"));
        }
        const auto started = std::chrono::steady_clock::now();
        try {
          stream.ConnectAddress(address, t.port, share, &wake, cancelled);
          return true;
        } catch (const platform::NetError& e) {
          if (e.kind() == platform::NetErrorKind::kCancelled) return false;
          budget -=
              std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
          // The last failure is the end's reason; earlier ones are news.
          if (attempts_left > 1) PostDebug(e.what());
          last = e;
        }
      }
    }
    throw last;
  }

  void OpenStream(bool first) {
    reader.Restart();
    std::string header;
    if (first) header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    header += "<stream:stream to=\"" + xml::EscapeXML(config.stream_domain) +
              "\" xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\" "
              "version=\"1.0\">";
    stream.Write(header);
  }

  std::string TakeOutbound() {
    std::lock_guard lock(send_lock);
    return std::exchange(outbound, {});
  }

  // Returns false when the connection is to end.
  bool StartTls() {
    if (stream.IsTls()) return true;
    platform::TlsResult r = stream.StartTls(config.tls, kTlsHandshakeTimeout);
    std::string note = "TLS established (" + r.protocol + ")";
    if (!r.message.empty()) note += ": " + r.message;
    if (!r.verified && r.accepted) note += "; certificate trusted by its fingerprint";
    tls_note = note;  // posted after the restart, which drops the backlog
    secured = std::move(r.channel_binding);
    if (!r.accepted) {
      TXMPPFailure cause;
      cause.Kind = CertificateFailure(r.problem);
      cause.Fingerprint = r.fingerprint;
      End(std::move(cause), r.message + " (SHA-256 fingerprint " + r.fingerprint + ")");
      return false;
    }
    return true;
  }

  void Write(std::string_view out) {
    stream.Write(out);
    if (out.ends_with(kStreamClose)) close_sent = true;
  }

  // Sends our close (unless the engine did) and reads until the server closes its stream
  // too, or the socket, or the time is up.
  void CloseStream() {
    std::string out = TakeOutbound();
    if (!close_sent) out += kStreamClose;
    Write(out);
    if (reader.status() != xml::StreamReader::Status::Open) return;
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    std::string inbound;
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      wake.Clear();  // a stop asked for still lets the server close first
      if (stream.Wait(wake, left) != TcpStream::WaitResult::kReadable) continue;
      inbound.clear();
      bool open = stream.ReadAvailable(inbound);
      if (!inbound.empty() && reader.Feed(inbound, *this) != xml::StreamReader::Status::Open) {
        return;
      }
      if (!open) return;
    }
  }

  void Execute(std::stop_token stop) {
    PostNow(XM_STARTED, {});
    try {
      if (!ConnectToServer(stop)) throw StopHere();
      PostNow(XM_CONNECTED, {});
      OpenStream(true);
      std::string inbound;
      while (!stop.stop_requested()) {
        wake.Clear();  // before looking at the flags, so a later signal cuts the wait short
        if (tls_requested.exchange(false)) {
          if (!StartTls()) break;
          restart_requested = true;
        }
        if (restart_requested.exchange(false)) {
          DropBacklog();
          if (!tls_note.empty()) PostQueued(XM_DEBUG, Text(std::exchange(tls_note, {})));
          if (secured) {
            TSocketMessage m;
            m.channel_binding = std::move(*secured);
            secured.reset();
            PostQueued(XM_SECURED, std::move(m));
          }
          OpenStream(false);
        }
        if (std::string out = TakeOutbound(); !out.empty()) Write(out);

        if (BacklogFull()) {
          wake.Wait(kIdleWait);
          continue;
        }
        if (stream.Wait(wake, kIdleWait) != TcpStream::WaitResult::kReadable) continue;
        inbound.clear();
        bool open = stream.ReadAvailable(inbound);
        if (!inbound.empty()) {
          auto status = reader.Feed(inbound, *this);
          if (status == xml::StreamReader::Status::Failed) {
            // Whatever fails before a header was accepted is no XMPP server talking.
            if (!reader.HeaderSeen()) {
              End(TXMPPFailureKind::NotXmpp, "not an XMPP server: " + reader.error());
            } else {
              End(TXMPPFailureKind::MalformedStream, "stream error: " + reader.error());
            }
            break;
          }
          if (status == xml::StreamReader::Status::Ended) {
            End(TXMPPFailureKind::ClosedByServer, "server closed the stream");
            break;
          }
        }
        if (!open) {
          End(TXMPPFailureKind::ClosedByServer, "server closed the connection");
          break;
        }
      }
    } catch (const StopHere&) {
    } catch (const platform::NetError& e) {
      End(NetFailure(e.kind()), e.what());
    } catch (const std::exception& e) {
      End(TXMPPFailureKind::NetworkError, e.what());
    }
    if (stream.IsOpen()) {
      try {
        // What the engine queued before it asked us to stop still goes out.
        CloseStream();
      } catch (const std::exception&) {
      }
      stream.Close();
    }
    TSocketMessage ended = Text(end_reason);
    ended.failure = std::move(end_cause);
    if (stop.stop_requested()) {
      // The engine is waiting for us to go: nothing more is handed over.
      DropBacklog();
      PostNow(XM_ENDED, std::move(ended));
    } else {
      // Every stanza read before the end is handed over first, in order; what is in flight
      // already is ahead of it in the engine's queue.
      std::lock_guard lock(handover_lock);
      if (backlog.empty()) {
        PostLocked(XM_ENDED, std::move(ended));
      } else {
        backlog.emplace_back(XM_ENDED, std::move(ended));
      }
    }
  }
};

TSocketThread::TSocketThread(platform::MessageTarget::Poster engine, uint64_t generation,
                             TSocketConfig config)
    : impl_(std::make_unique<Impl>(std::move(engine), generation, std::move(config))) {}

TSocketThread::~TSocketThread() {
  if (impl_->thread.joinable()) {
    impl_->thread.request_stop();
    impl_->wake.Signal();
    impl_->thread.join();
  }
  impl_->FlushEnd();
}

void TSocketThread::Start() {
  impl_->thread = std::jthread([this](std::stop_token st) { impl_->Execute(st); });
}

void TSocketThread::Send(std::string_view text) {
  if (text.empty()) return;
  {
    std::lock_guard lock(impl_->send_lock);
    impl_->outbound.append(text);
  }
  impl_->wake.Signal();
}

void TSocketThread::Acknowledge() {
  impl_->Acknowledged();
}

void TSocketThread::RequestRestart() {
  impl_->restart_requested = true;
  impl_->wake.Signal();
}

void TSocketThread::RequestStartTls() {
  impl_->tls_requested = true;
  impl_->wake.Signal();
}

}  // namespace quillet::xmpp
