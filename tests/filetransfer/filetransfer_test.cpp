// File offers between engines through a private Prosody and its bytestreams proxy. Where a
// peer must misbehave or answer by hand, it is an engine without the file component that
// records the iqs it gets and sends what the test writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "filetransfer/xmppfile.h"
#include "fixtures/prosody.h"
#include "test_client.h"
#include "xml/registry.h"
#include "xmpp/stanzaerror.h"

namespace quillet::filetransfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using xml::FindXML;
using xml::TXMLObject;

// Both are int64_t, so products such as 50 * kMiB or 5 * kGiB + 3 are computed in 64 bits; 5 *
// kGiB lies past the 32-bit range.
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = int64_t(1) << 30;
// Attribute fragments spliced into hand-written offers. kSi names the stream-initiation namespace
// and its file-transfer profile.
constexpr const char* kSi =
    "xmlns='http://jabber.org/protocol/si' "
    "profile='http://jabber.org/protocol/si/profile/file-transfer'";
constexpr const char* kFileNs = "xmlns='http://jabber.org/protocol/si/profile/file-transfer'";

// A stream-initiation offer of a 5-byte file over bytestreams, written by hand.
std::string OfferXml(const std::string& to, const std::string& id, const std::string& sid,
                     const std::string& name) {
  // The name is inserted as it stands, so callers pass it already entity-escaped, as
  // HostileFileNames does. Only bytestreams is listed as a method, and the size is always 5.
  return "<iq type='set' id='" + id + "' to='" + to + "'><si " + kSi + " id='" + sid + "'><file " +
         kFileNs + " name='" + name +
         "' size='5'/><feature xmlns='http://jabber.org/protocol/feature-neg'><x "
         "xmlns='jabber:x:data' type='form'><field var='stream-method' "
         "type='list-single'><option><value>http://jabber.org/protocol/bytestreams"
         "</value></option></field></x></feature></si></iq>";
}

// The arguments of one OnIncomingFile call, kept in arrival order.
struct Offer {
  std::string jid, sid, name, description;
  int64_t size = 0;
  TTransferOptions options = 0;
};

// An engine with the file component (or, with `with_file` false, without it: a peer the
// test drives by hand), recording what happens.
struct Peer : xmpp::TestClient {
  // Each peer logs in with password "pw" and gets its own save folder. The callbacks are wired in
  // both cases, but the component is attached to the engine and given the folder only when
  // with_file is true.
  Peer(const fixtures::ProsodyServer& s, const std::string& user, const std::string& resource,
       const fs::path& save, bool with_file)
      : TestClient(s.host(), s.port(), user + "@quillet.test", "pw") {
    xmpp.SetCAFile(s.ca_file().string());
    xmpp.SetResourcename(resource);
    dir = save;
    fs::create_directories(dir);
    if (with_file) {
      file.SetXMPP(&xmpp);
      file.SetSavePath(dir.string());
    }
    // Records the offer first, then hands it to on_offer, where tests accept or reject it. The two
    // unnamed int64_t arguments are ignored.
    file.OnIncomingFile = [this](const std::string& jid, const std::string& sid,
                                 const std::string& name, int64_t size, const std::string& desc,
                                 int64_t, int64_t, TTransferOptions options) {
      offers.push_back({jid, sid, name, desc, size, options});
      if (on_offer) on_offer(offers.back());
    };
    file.OnStreamAccepted = [this](const std::string& sid) { accepted.push_back(sid); };
    file.OnStreamRejected = [this](const std::string& sid, const std::string& condition) {
      rejected.push_back(sid);
      conditions.push_back(condition);
    };
    file.OnOfferRefused = [this](const std::string& jid, const std::string& sid,
                                 const std::string& reason) {
      refused.push_back(jid + "|" + sid + "|" + reason);
    };
    // Keeps the last status code per stream; the tests see 200 for a finished transfer and 408 or
    // 404 for failures.
    file.OnStreamError = [this](const std::string& sid, int code, int&) { ended[sid] = code; };
    file.OnStreamStatus = [this](const std::string& sid, int64_t count) {
      // progress[sid] starts at 0 on the first report, so any report that goes backwards fails the
      // test.
      EXPECT_GE(count, progress[sid]) << "progress goes forward only";
      progress[sid] = count;
      if (on_progress) on_progress(sid, count);
    };
    file.OnFileReceived = [this](const std::string& sid, const std::string& path) {
      received[sid] = path;
    };
  }
  ~Peer() {
    // Unregisters only when StartRecording registered the handler.
    if (recording) xmpp.UnregisterXML("/iq/", xml::TXMLHandler::Of<&Peer::Record>(this));
  }

  // Without the component: every iq is kept, and requests are left to the test to answer.
  void StartRecording() {
    // The path "/iq/" selects every iq the engine receives.
    xmpp.RegisterXML("/iq/", xml::TXMLHandler::Of<&Peer::Record>(this));
    recording = true;
  }
  void Record(TXMLObject& iq) {
    // The clone is taken before the type change, so stored iqs keep their real type, which
    // RequestHaving filters on. Only the live object is marked result.
    iqs.push_back(iq.Clone());
    const std::string& type = iq.GetAttribute("type");
    if (type == "set" || type == "get") iq.SetAttribute("type", "result");
  }
  // The last recorded iq with this id.
  const TXMLObject* IqWithId(const std::string& id) const {
    // Searches newest first, so an id reused later finds the latest iq.
    for (auto it = iqs.rbegin(); it != iqs.rend(); ++it) {
      if ((*it)->GetAttribute("id") == id) return it->get();
    }
    return nullptr;
  }
  // The last request received with an element at `path` (answers may quote requests).
  const TXMLObject* RequestHaving(const std::string& path) const {
    for (auto it = iqs.rbegin(); it != iqs.rend(); ++it) {
      // Only stored requests of type set count; answers that quote a request's element are
      // skipped.
      if ((*it)->GetAttribute("type") == "set" && FindXML(it->get(), path)) return it->get();
    }
    return nullptr;
  }
  // -1 means no OnStreamError arrived for this sid.
  int Ended(const std::string& sid) const {
    auto it = ended.find(sid);
    return it == ended.end() ? -1 : it->second;
  }
  std::string Jid() const { return xmpp.FullJid(); }
  // Files in the save folder, by name.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    // Sorted so comparisons with expected vectors do not depend on directory order. Partial files
    // and symlinks are listed like any other entry.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
  TXMPPFile file;
  std::vector<Offer> offers;
  std::vector<std::string> accepted, rejected, conditions, refused;
  std::map<std::string, int> ended;
  std::map<std::string, int64_t> progress;
  std::map<std::string, std::string> received;
  std::function<void(const Offer&)> on_offer;
  std::function<void(const std::string&, int64_t)> on_progress;
  // Owns the clones. Pointers from IqWithId and RequestHaving stay valid while the Peer lives,
  // because growing the vector moves the unique_ptrs, not the objects.
  std::vector<std::unique_ptr<TXMLObject>> iqs;
  bool recording = false;
};

// Writes `size` pseudo-random bytes fixed by `seed`, in 1 MiB blocks with the last one cut short.
// For example, size 4097 writes the first 4097 bytes of one block, and size 0 leaves an empty
// file.
void WriteRandomFile(const fs::path& path, int64_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(kMiB / 8);
  for (int64_t left = size; left > 0;) {
    for (auto& v : block) v = rng();
    const int64_t n = std::min<int64_t>(left, kMiB);
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

// Reads a whole file as bytes; a file that cannot be opened yields an empty string.
std::string Text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class FileTransfer : public ::testing::Test {
 protected:
  // One server serves the whole suite. tybalt is a third account for tests that need a second peer
  // besides romeo.
  static void SetUpTestSuite() {
    fixtures::ProsodyOptions o;
    o.muc = false;         // the bytestreams proxy stays on
    o.log_level = "info";  // 50 MB of progress is no reading
    server_ = new fixtures::ProsodyServer(o);
    for (const char* user : {"juliet", "romeo", "tybalt"}) server_->AddUser(user, "pw");
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Logged in; with the component, also knowing the server's proxy.
  Peer& LogIn(const std::string& user, const std::string& resource, bool with_file = true) {
    // The save folder is temp/<user>-<resource>, so two resources of one user never share files.
    peers_.push_back(std::make_unique<Peer>(*server_, user, resource,
                                            temp_.path() / (user + "-" + resource), with_file));
    Peer& p = *peers_.back();
    // Failures here are EXPECT, not ASSERT, so the caller still gets its peer and later checks
    // show more.
    EXPECT_TRUE(p.LogIn()) << p.debug;
    if (with_file) {
      // Waits until the component has found the server's proxy, since an offer lists bytestreams
      // only once a proxy is known (see the end of NegotiationRules).
      EXPECT_TRUE(Until([&] { return !p.file.Proxies().empty(); })) << p.debug;
    } else {
      p.StartRecording();
    }
    return p;
  }
  // Gone, as if its program ended.
  void Drop(Peer& p) {
    // Destroys the peer: any reference or pointer to it dangles afterwards.
    std::erase_if(peers_, [&](const auto& q) { return q.get() == &p; });
  }
  // Every engine runs on this thread: step them in turn.
  bool Until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond() && std::chrono::steady_clock::now() < end) {
      // Steps each engine's loop for 2 ms in turn. The condition is checked again after the
      // deadline, so a condition met on the last step still returns true.
      for (size_t i = 0; i < peers_.size(); ++i) peers_[i]->loop.RunFor(2ms);
    }
    return cond();
  }

  static fixtures::ProsodyServer* server_;
  fixtures::TempDir temp_{"ft"};
  std::vector<std::unique_ptr<Peer>> peers_;
};
// Static member definition; SetUpTestSuite fills it and TearDownTestSuite deletes it.
fixtures::ProsodyServer* FileTransfer::server_ = nullptr;

TEST_F(FileTransfer, FiftyMegabytesThroughTheProxyArriveIntact) {
  Peer& juliet = LogIn("juliet", "balcony");
  Peer& romeo = LogIn("romeo", "garden");
  const fs::path source = temp_ / "big.bin";
  WriteRandomFile(source, 50 * kMiB, 1);
  // Accepts over SOCKS5 as soon as the offer arrives, from inside the component's callback.
  romeo.on_offer = [&](const Offer& o) { romeo.file.AcceptFile(o.sid, toSOCKS5); };

  const auto start = std::chrono::steady_clock::now();
  // The description carries markup characters, so the offer's escaping is checked along with the
  // data.
  const std::string sid =
      juliet.file.OfferFile(romeo.Jid(), source.string(), 0, 0, "all <of> it & more");
  ASSERT_NE(sid, kOfferFailed) << juliet.debug;
  // Both sides must report an end code. On time-out, the message shows each side's byte count and
  // end code.
  ASSERT_TRUE(Until([&] { return juliet.Ended(sid) != -1 && romeo.Ended(sid) != -1; }))
      << juliet.debug << romeo.debug << " sent " << juliet.progress[sid] << " received "
      << romeo.progress[sid] << " ended " << juliet.Ended(sid) << "/" << romeo.Ended(sid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("50 MB through the proxy in %.2f s\n", seconds);

  EXPECT_EQ(juliet.accepted, std::vector<std::string>{sid});
  EXPECT_EQ(juliet.Ended(sid), 200) << juliet.debug;
  EXPECT_EQ(romeo.Ended(sid), 200) << romeo.debug;
  ASSERT_EQ(romeo.offers.size(), 1u);
  EXPECT_EQ(romeo.offers[0].jid, juliet.Jid());
  EXPECT_EQ(romeo.offers[0].name, "big.bin");
  EXPECT_EQ(romeo.offers[0].size, 50 * kMiB);
  EXPECT_EQ(romeo.offers[0].description, "all <of> it & more");
  // An engine left at its default modes lists only bytestreams in its offer.
  EXPECT_EQ(romeo.offers[0].options, OptionBit(toSOCKS5));
  EXPECT_EQ(romeo.received[sid], (romeo.dir / "big.bin").string());
  // The received file is renamed into place; only the final name remains.
  EXPECT_EQ(romeo.Files(), std::vector<std::string>{"big.bin"});  // no partial file left
  EXPECT_EQ(FileSha256(romeo.dir / "big.bin"), FileSha256(source));
  EXPECT_EQ(romeo.progress[sid], 50 * kMiB);
  EXPECT_EQ(juliet.progress[sid], 50 * kMiB);
  // A count of 0 on both sides means finished transfers leave no record behind.
  EXPECT_EQ(juliet.file.TransferCount(), 0u);
  EXPECT_EQ(romeo.file.TransferCount(), 0u);
}

// The proxy reads and forwards in pieces of 4 KiB: sizes around them, and nothing at all.
TEST_F(FileTransfer, SizesAroundTheProxysPieces) {
  Peer& juliet = LogIn("juliet", "balcony");
  Peer& romeo = LogIn("romeo", "garden");
  romeo.on_offer = [&](const Offer& o) { romeo.file.AcceptFile(o.sid, toSOCKS5); };
  // 0 is an empty file, 4095 to 4097 and 8192 sit on one- and two-piece boundaries, and 65537 is
  // sixteen whole pieces plus one byte.
  for (int64_t size : {0, 1, 4095, 4096, 4097, 8192, 65537}) {
    SCOPED_TRACE(size);
    // Appended: GCC 12 warns (-Wrestrict) on "s" + std::string in Release builds.
    const fs::path source = temp_ / std::string("s").append(std::to_string(size));
    // Seeding with the size gives every file different contents.
    WriteRandomFile(source, size, uint64_t(size));
    const std::string sid = juliet.file.OfferFile(romeo.Jid(), source.string());
    ASSERT_TRUE(Until([&] { return juliet.Ended(sid) != -1 && romeo.Ended(sid) != -1; }));
    EXPECT_EQ(juliet.Ended(sid), 200) << juliet.debug;
    EXPECT_EQ(romeo.Ended(sid), 200) << romeo.debug;
    // Compares the file at the reported path byte for byte.
    EXPECT_EQ(Text(romeo.received[sid]), Text(source));
  }
}

TEST_F(FileTransfer, ARefusedOfferLeavesNothing) {
  Peer& juliet = LogIn("juliet", "balcony");
  Peer& romeo = LogIn("romeo", "garden");
  std::ofstream(temp_ / "note.txt") << "hello";
  // Checks the folder inside the callback, while the offer is still undecided, then declines it.
  romeo.on_offer = [&](const Offer& o) {
    EXPECT_TRUE(romeo.Files().empty());  // nothing is made before the user accepts
    romeo.file.RejectFile(o.sid);
  };
  const std::string sid = juliet.file.OfferFile(romeo.Jid(), (temp_ / "note.txt").string());
  ASSERT_TRUE(Until([&] { return !juliet.rejected.empty(); })) << juliet.debug;
  EXPECT_EQ(juliet.rejected, std::vector<std::string>{sid});
  // A user's refusal reaches the sender as the forbidden condition.
  EXPECT_EQ(juliet.conditions, std::vector<std::string>{"forbidden"});
  EXPECT_TRUE(juliet.accepted.empty());
  // A refusal is reported through OnStreamRejected only, never as a stream end code.
  EXPECT_EQ(juliet.Ended(sid), -1);
  EXPECT_TRUE(romeo.Files().empty());
  EXPECT_EQ(juliet.file.TransferCount(), 0u);
  EXPECT_EQ(romeo.file.TransferCount(), 0u);
  // The record is gone after the refusal, so deciding on the same sid again throws.
  EXPECT_THROW(romeo.file.RejectFile(sid), EXMPPFileException);

  // A resource that is not online cannot decline: the condition tells the two apart.
  juliet.file.OfferFile("romeo@quillet.test/gone", (temp_ / "note.txt").string());
  // The offer to a resource that is not online yields a second rejection condition.
  ASSERT_TRUE(Until([&] { return juliet.conditions.size() == 2; })) << juliet.debug;
  EXPECT_TRUE(xmpp::NobodyThere(juliet.conditions[1])) << juliet.conditions[1];
  EXPECT_FALSE(xmpp::NobodyThere(juliet.conditions[0]));
}

TEST_F(FileTransfer, EitherSideCancelsMidway) {
  const fs::path source = temp_ / "mid.bin";
  WriteRandomFile(source, 40 * kMiB, 2);
  // Both runs share one test. Each logs in fresh resources, and the earlier peers stay logged in.
  for (bool by_sender : {true, false}) {
    SCOPED_TRACE(by_sender ? "the sender cancels" : "the receiver cancels");
    Peer& juliet = LogIn("juliet", by_sender ? "s1" : "s2");
    Peer& romeo = LogIn("romeo", by_sender ? "r1" : "r2");
    Peer& canceller = by_sender ? juliet : romeo;
    Peer& other = by_sender ? romeo : juliet;
    romeo.on_offer = [&](const Offer& o) { romeo.file.AcceptFile(o.sid, toSOCKS5); };
    bool cancelled = false;
    // Cancels on the first report with a nonzero count, so bytes are already flowing. The flag
    // keeps it to one RejectFile even if more reports arrive.
    canceller.on_progress = [&](const std::string& sid, int64_t count) {
      if (cancelled || count == 0) return;  // once bytes flow
      cancelled = true;
      canceller.file.RejectFile(sid);
    };
    const std::string sid = juliet.file.OfferFile(romeo.Jid(), source.string());
    // Only the side that did not cancel is waited for; it must see 408.
    ASSERT_TRUE(Until([&] { return other.Ended(sid) != -1; })) << other.debug;
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(other.Ended(sid), 408);
    EXPECT_LT(other.progress[sid], 40 * kMiB);
    EXPECT_EQ(canceller.Ended(sid), -1);  // it asked for it
    EXPECT_EQ(juliet.file.TransferCount(), 0u);
    EXPECT_EQ(romeo.file.TransferCount(), 0u);
    EXPECT_TRUE(romeo.Files().empty()) << "no partial file presented as received";
    EXPECT_TRUE(romeo.received.empty());
  }
}

TEST_F(FileTransfer, TheReceiverVanishingMidwayFailsTheTransfer) {
  Peer& juliet = LogIn("juliet", "balcony");
  // Held by pointer because Drop destroys the peer. The lambdas capture the pointer variable, not
  // the object.
  Peer* romeo = &LogIn("romeo", "garden");
  // Copied before Drop, since romeo->dir dies with the peer.
  const fs::path save = romeo->dir;
  const fs::path source = temp_ / "gone.bin";
  WriteRandomFile(source, 40 * kMiB, 3);
  romeo->on_offer = [&](const Offer& o) { romeo->file.AcceptFile(o.sid, toSOCKS5); };
  bool midway = false;
  romeo->on_progress = [&](const std::string&, int64_t count) { midway |= count > 0; };
  const std::string sid = juliet.file.OfferFile(romeo->Jid(), source.string());
  // Proceeds only once the receiver has reported some bytes.
  ASSERT_TRUE(Until([&] { return midway; })) << romeo->debug;
  Drop(*romeo);  // the program ends: engine, component and worker go
  ASSERT_TRUE(Until([&] { return juliet.Ended(sid) != -1; })) << juliet.debug;
  // The sender sees 408 once the receiver is gone.
  EXPECT_EQ(juliet.Ended(sid), 408);
  EXPECT_TRUE(fs::is_empty(save)) << "no partial file presented as received";
}

TEST_F(FileTransfer, AnUnreachableStreamhostIsNotFoundOnBothSides) {
  // A port number from FreePort, used with nothing listening on it, so connecting to it fails.
  const uint16_t dead = fixtures::FreePort();
  {
    SCOPED_TRACE("receiving: the peer's only streamhost cannot be reached");
    Peer& juliet = LogIn("juliet", "balcony");
    Peer& romeo = LogIn("romeo", "raw", false);
    juliet.on_offer = [&](const Offer& o) { juliet.file.AcceptFile(o.sid, toSOCKS5); };
    // A hand-written offer of a 10-byte file with sid s404, listing only bytestreams. juliet's
    // on_offer accepts it.
    romeo.xmpp.SendXML("<iq type='set' id='o1' to='" + juliet.Jid() + "'><si " + kSi +
                       " id='s404'><file " + kFileNs +
                       " name='x.bin' size='10'/><feature "
                       "xmlns='http://jabber.org/protocol/feature-neg'><x xmlns='jabber:x:data' "
                       "type='form'><field var='stream-method' type='list-single'><option><value>"
                       "http://jabber.org/protocol/bytestreams</value></option></field></x>"
                       "</feature></si></iq>");
    ASSERT_TRUE(Until([&] { return romeo.IqWithId("o1"); }));
    // The accept comes back as a result to the offer's id.
    EXPECT_EQ(romeo.IqWithId("o1")->GetAttribute("type"), "result");
    // The only streamhost offered points at the dead port.
    romeo.xmpp.SendXML("<iq type='set' id='h1' to='" + juliet.Jid() +
                       "'><query xmlns='http://jabber.org/protocol/bytestreams' sid='s404'>"
                       "<streamhost jid='proxy.nowhere.test' host='127.0.0.1' port='" +
                       std::to_string(dead) + "'/></query></iq>");
    ASSERT_TRUE(Until([&] { return juliet.Ended("s404") != -1; })) << juliet.debug;
    // The receiver ends the stream with 404.
    EXPECT_EQ(juliet.Ended("s404"), 404);
    ASSERT_TRUE(Until([&] { return romeo.IqWithId("h1"); }));
    const TXMLObject* answer = romeo.IqWithId("h1");
    // The streamhost request is answered with an item-not-found error, and no file is created.
    EXPECT_EQ(answer->GetAttribute("type"), "error");
    EXPECT_TRUE(FindXML(answer, "error/item-not-found")) << answer->GetXML();
    EXPECT_TRUE(juliet.Files().empty());
  }
  {
    SCOPED_TRACE("sending: the peer reports that no streamhost could be reached");
    Peer& juliet = LogIn("juliet", "tower");
    Peer& romeo = LogIn("romeo", "raw2", false);
    std::ofstream(temp_ / "x.txt") << "x";
    const std::string sid = juliet.file.OfferFile(romeo.Jid(), (temp_ / "x.txt").string());
    ASSERT_TRUE(Until([&] { return romeo.RequestHaving("si/file"); }));
    // romeo accepts by hand, choosing bytestreams and answering with the offer iq's id.
    romeo.xmpp.SendXML(
        "<iq type='result' to='" + juliet.Jid() + "' id='" +
        romeo.RequestHaving("si/file")->GetAttribute("id") +
        "'><si xmlns='http://jabber.org/protocol/si'><feature "
        "xmlns='http://jabber.org/protocol/feature-neg'><x xmlns='jabber:x:data' "
        "type='submit'><field var='stream-method'><value>"
        "http://jabber.org/protocol/bytestreams</value></field></x></feature></si></iq>");
    ASSERT_TRUE(Until([&] { return romeo.RequestHaving("query/streamhost"); }));
    const TXMLObject* list = romeo.RequestHaving("query/streamhost");
    // The streamhost list carries the offer's sid and names the server's bytestreams proxy.
    EXPECT_EQ(FindXML(list, "query")->GetAttribute("sid"), sid);
    EXPECT_EQ(FindXML(list, "query/streamhost")->GetAttribute("jid"), server_->proxy_domain());
    // romeo reports that no streamhost could be reached, as a 404 item-not-found error.
    romeo.xmpp.SendXML("<iq type='error' to='" + juliet.Jid() + "' id='" +
                       list->GetAttribute("id") +
                       "'><error code='404' type='cancel'><item-not-found "
                       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    ASSERT_TRUE(Until([&] { return juliet.Ended(sid) != -1; })) << juliet.debug;
    // The sender then ends the stream with the same 404 and drops its record.
    EXPECT_EQ(juliet.Ended(sid), 404);
    EXPECT_EQ(juliet.file.TransferCount(), 0u);
  }
}

TEST_F(FileTransfer, HostileFileNames) {
  Peer& juliet = LogIn("juliet", "balcony");
  Peer& romeo = LogIn("romeo", "raw", false);
  struct Case {
    std::string name;   // as written in the attribute
    std::string saved;  // empty: refused with bad-request
  };
  // Names are written as attribute text, so entities such as &#10; arrive as the characters they
  // encode. Path parts are cut to the last component, and control characters are refused. The
  // directional overrides, embeddings and isolates are removed, and a name left empty or equal to
  // . or .. is refused. The &#x200E; case is kept as it is.
  const Case cases[] = {
      {"../../x.txt", "x.txt"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"&lt;b&gt; &amp; &quot;q&quot;.txt", "<b> & \"q\".txt"},
      {"line&#10;break.txt", ""},
      {"tab&#9;bed", ""},
      {"carriage&#13;", ""},
      {"next&#x85;line", ""},
      {"del&#x7f;", ""},
      {"invoice&#x202E;fdp.exe", "invoicefdp.exe"},
      {"&#x202A;&#x202B;&#x202C;&#x202D;a.txt", "a.txt"},
      {"b&#x2066;&#x2067;&#x2068;&#x2069;.txt", "b.txt"},
      {"&#x202E;", ""},
      {"&#x200E;mark.txt", "\xE2\x80\x8Emark.txt"},
      {".", ""},
      {"..", ""},
      {"folder/", ""},
      {"", ""},
  };
  // The counter gives each case its own iq id and sid.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Appended: GCC 12 warns (-Wrestrict) on "sid" + std::string in Release builds.
    const std::string id = std::string("h").append(std::to_string(++n)),
                      sid = std::string("sid").append(std::to_string(n));
    // Snapshot taken so the wait below can tell a new offer from an old one.
    const size_t offers = juliet.offers.size();
    romeo.xmpp.SendXML(OfferXml(juliet.Jid(), id, sid, c.name));
    // Waits for either outcome: a new offer (name accepted) or an answer to the iq (name refused).
    ASSERT_TRUE(Until([&] { return juliet.offers.size() > offers || romeo.IqWithId(id); }));
    // A refused name is answered with bad-request at once; no offer is raised and no file made.
    if (c.saved.empty()) {
      const TXMLObject* answer = romeo.IqWithId(id);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->GetAttribute("type"), "error");
      EXPECT_TRUE(FindXML(answer, "error/bad-request")) << answer->GetXML();
      EXPECT_EQ(juliet.offers.size(), offers);
      EXPECT_TRUE(juliet.Files().empty());
      continue;
    }
    ASSERT_EQ(juliet.offers.size(), offers + 1);
    EXPECT_EQ(juliet.offers.back().name, c.saved);
    EXPECT_TRUE(juliet.Files().empty());  // the partial file waits for the user's answer
    // Accepted names are declined here, so nothing transfers, and romeo receives forbidden.
    juliet.file.RejectFile(sid);
    ASSERT_TRUE(Until([&] { return romeo.IqWithId(id); }));
    EXPECT_TRUE(FindXML(romeo.IqWithId(id), "error/forbidden"));
    EXPECT_TRUE(juliet.Files().empty());
  }
  // Nothing was written beside or above the folder.
  EXPECT_FALSE(fs::exists(temp_ / "x.txt"));
  // juliet.dir is temp/juliet-balcony, so two levels up is the folder above temp_; no x.txt may
  // appear there either.
  EXPECT_FALSE(fs::exists(juliet.dir.parent_path().parent_path() / "x.txt"));
}

TEST_F(FileTransfer, AnExistingFileIsNeverOverwritten) {
  Peer& juliet = LogIn("juliet", "balcony");
  Peer& romeo = LogIn("romeo", "garden");
  // a.txt is taken, and a(1).txt is blocked by its existing partial file.
  std::ofstream(romeo.dir / "a.txt") << "old";
  std::ofstream(romeo.dir / "a(1).txt.part") << "someone else's";
  std::ofstream(temp_ / "a.txt") << "new content";
  bool squat = false;
  romeo.on_offer = [&](const Offer& o) {
    // Taken between the offer and the end of the transfer: the next free name is used.
    if (squat) std::ofstream(romeo.dir / o.name) << "squatter";
    romeo.file.AcceptFile(o.sid, toSOCKS5);
  };
  const std::string first = juliet.file.OfferFile(romeo.Jid(), (temp_ / "a.txt").string());
  ASSERT_TRUE(Until([&] { return romeo.Ended(first) != -1 && juliet.Ended(first) != -1; }));
  EXPECT_EQ(romeo.Ended(first), 200) << romeo.debug;
  // The first offer skips a.txt and a(1).txt (its .part exists), so it is named a(2).txt.
  EXPECT_EQ(romeo.offers.back().name, "a(2).txt");
  EXPECT_EQ(romeo.received[first], (romeo.dir / "a(2).txt").string());

  squat = true;
  const std::string second = juliet.file.OfferFile(romeo.Jid(), (temp_ / "a.txt").string());
  ASSERT_TRUE(Until([&] { return romeo.Ended(second) != -1 && juliet.Ended(second) != -1; }));
  EXPECT_EQ(romeo.Ended(second), 200) << romeo.debug;
  // The second offer is named a(3).txt, since a(2).txt now exists. The squatter then takes
  // a(3).txt during the callback, so the data lands in a(4).txt. The offered name and the saved
  // path can differ.
  EXPECT_EQ(romeo.offers.back().name, "a(3).txt");
  EXPECT_EQ(romeo.received[second], (romeo.dir / "a(4).txt").string());

  EXPECT_EQ(Text(romeo.dir / "a.txt"), "old");
  EXPECT_EQ(Text(romeo.dir / "a(1).txt.part"), "someone else's");
  EXPECT_EQ(Text(romeo.dir / "a(2).txt"), "new content");
  EXPECT_EQ(Text(romeo.dir / "a(3).txt"), "squatter");
  EXPECT_EQ(Text(romeo.dir / "a(4).txt"), "new content");
  // Every earlier file keeps its contents, and no partial file of the component remains.
  EXPECT_EQ(romeo.Files(), (std::vector<std::string>{"a(1).txt.part", "a(2).txt", "a(3).txt",
                                                     "a(4).txt", "a.txt"}));
}

TEST_F(FileTransfer, UndecidedOffersAreCappedPerPeer) {
  Peer& juliet = LogIn("juliet", "balcony");
  Peer& romeo = LogIn("romeo", "raw", false);
  Peer& tybalt = LogIn("tybalt", "raw", false);
  // Sends a hand-written offer to juliet with id cap<n> and sid capsid<n>, and returns the id.
  auto offer = [&](Peer& from, int n) {
    const std::string id = "cap" + std::to_string(n);
    from.xmpp.SendXML(OfferXml(juliet.Jid(), id, "capsid" + std::to_string(n), "f.txt"));
    return id;
  };
  const size_t cap = TXMPPFile::kMaxUndecidedPerPeer;
  // Exactly the cap of undecided offers from romeo are each raised.
  for (size_t i = 0; i < cap; ++i) offer(romeo, int(i));
  ASSERT_TRUE(Until([&] { return juliet.offers.size() == cap; })) << juliet.debug;
  // Over the cap: declined at once, nothing recorded.
  const std::string over = offer(romeo, 100);
  ASSERT_TRUE(Until([&] { return romeo.IqWithId(over); }));
  EXPECT_TRUE(FindXML(romeo.IqWithId(over), "error/forbidden")) << romeo.IqWithId(over)->GetXML();
  EXPECT_EQ(juliet.offers.size(), cap);
  // TransferCount still equals the cap, so the declined offer created no record.
  EXPECT_EQ(juliet.file.TransferCount(), cap);
  // OnOfferRefused reports jid, sid and reason, joined here with '|'.
  EXPECT_EQ(juliet.refused,
            std::vector<std::string>{romeo.Jid() + "|capsid100|Too many undecided offers"});
  // Another peer has its own count; a decision frees a place.
  offer(tybalt, 200);
  // tybalt's offer is raised even while romeo is at the cap.
  ASSERT_TRUE(Until([&] { return juliet.offers.size() == cap + 1; }));
  // Declining one of romeo's offers frees a place, so his next offer is raised.
  juliet.file.RejectFile(juliet.offers.front().sid);
  offer(romeo, 101);
  ASSERT_TRUE(Until([&] { return juliet.offers.size() == cap + 2; }));
  EXPECT_TRUE(juliet.Files().empty());  // no offer made a file
}

// An offer nobody answers is declined after the time-out; the sender hears of it.
TEST_F(FileTransfer, AnUndecidedOfferExpires) {
  Peer& juliet = LogIn("juliet", "balcony");
  Peer& romeo = LogIn("romeo", "garden");
  // Only the receiver's time-out is shortened, to 50 ms.
  romeo.file.SetUndecidedTimeout(std::chrono::milliseconds(50));
  std::ofstream(temp_ / "late.txt") << "late";
  const std::string sid = juliet.file.OfferFile(romeo.Jid(), (temp_ / "late.txt").string());
  ASSERT_TRUE(Until([&] { return romeo.Ended(sid) != -1 && !juliet.rejected.empty(); }))
      << romeo.debug;
  // On expiry the receiver ends the stream with 408, and the sender hears a forbidden rejection.
  EXPECT_EQ(romeo.Ended(sid), 408);
  EXPECT_EQ(juliet.conditions, std::vector<std::string>{"forbidden"});
  EXPECT_EQ(romeo.file.TransferCount(), 0u);
  EXPECT_TRUE(romeo.Files().empty());
}

TEST_F(FileTransfer, APartialFileNeverFollowsOrReplacesALink) {
  Peer& juliet = LogIn("juliet", "balcony");
  Peer& romeo = LogIn("romeo", "garden");
  std::ofstream(temp_ / "a.txt") << "new content";
  // A dangling link where the partial file would go, and one at the next name's.
  fs::create_symlink(temp_ / "nowhere", romeo.dir / "a.txt.part");
  // Neither link target exists: "nowhere" dangles, and "target" must not be created through the
  // link.
  fs::create_symlink(temp_ / "target", romeo.dir / "a(1).txt.part");
  romeo.on_offer = [&](const Offer& o) {
    // Appears between the offer and the answer.
    fs::create_symlink(temp_ / "late", romeo.dir / (o.name + ".part"));
    // The offer's name is a(2).txt here, since both earlier .part names are taken. The late link
    // is made at a(2).txt.part before accepting.
    romeo.file.AcceptFile(o.sid, toSOCKS5);
  };
  const std::string sid = juliet.file.OfferFile(romeo.Jid(), (temp_ / "a.txt").string());
  ASSERT_TRUE(Until([&] { return romeo.Ended(sid) != -1 && juliet.Ended(sid) != -1; }));
  EXPECT_EQ(romeo.Ended(sid), 200) << romeo.debug;
  EXPECT_EQ(romeo.offers.back().name, "a(2).txt");
  // With three .part names blocked, the data lands at a(3).txt.
  EXPECT_EQ(romeo.received[sid], (romeo.dir / "a(3).txt").string());
  EXPECT_EQ(Text(romeo.dir / "a(3).txt"), "new content");
  for (const char* link : {"a.txt.part", "a(1).txt.part", "a(2).txt.part"}) {
    EXPECT_TRUE(fs::is_symlink(romeo.dir / link)) << link;
  }
  // No link target was created, so nothing was written through any link.
  EXPECT_FALSE(fs::exists(temp_ / "nowhere"));
  EXPECT_FALSE(fs::exists(temp_ / "target"));
  EXPECT_FALSE(fs::exists(temp_ / "late"));
}

TEST_F(FileTransfer, NamesAndTextsWithMarkupTravelIntact) {
  Peer& juliet = LogIn("juliet", "balcony");
  Peer& romeo = LogIn("romeo", "garden");
  // Quote, apostrophe, angle brackets and ampersand all have to survive escaping in the offer.
  const std::string name = "it's <\"odd\"> & fine.txt";
  std::ofstream(temp_ / name) << "<xml/> & friends";
  romeo.on_offer = [&](const Offer& o) { romeo.file.AcceptFile(o.sid, toSOCKS5); };
  const std::string sid =
      juliet.file.OfferFile(romeo.Jid(), (temp_ / name).string(), 0, 0, "<b>bold</b> & \"q\" 'a'");
  ASSERT_TRUE(Until([&] { return romeo.Ended(sid) != -1 && juliet.Ended(sid) != -1; }));
  EXPECT_EQ(romeo.Ended(sid), 200) << romeo.debug;
  ASSERT_EQ(romeo.offers.size(), 1u);
  EXPECT_EQ(romeo.offers[0].name, name);
  EXPECT_EQ(romeo.offers[0].description, "<b>bold</b> & \"q\" 'a'");
  EXPECT_EQ(Text(romeo.dir / name), "<xml/> & friends");
}

TEST_F(FileTransfer, SizesAndRangesPastFourGiB) {
  Peer& juliet = LogIn("juliet", "balcony");
  Peer& romeo = LogIn("romeo", "garden");
  const fs::path sparse = temp_ / "huge.img";
  {
    // Writes one byte, then extends the file to 5 GiB + 3 bytes without writing data.
    std::ofstream(sparse).put('x');
    fs::resize_file(sparse, 5 * kGiB + 3);  // no disk used
  }
  const std::string whole = juliet.file.OfferFile(romeo.Jid(), sparse.string());
  // Offers a length of 3 starting at byte 4 GiB + 100, past the 32-bit range. Both offers report
  // the whole file's size.
  const std::string tail = juliet.file.OfferFile(romeo.Jid(), sparse.string(), 3, 4 * kGiB + 100);
  ASSERT_NE(whole, kOfferFailed);
  ASSERT_NE(tail, kOfferFailed);
  ASSERT_TRUE(Until([&] { return romeo.offers.size() == 2; }));
  EXPECT_EQ(romeo.offers[0].size, 5 * kGiB + 3);
  EXPECT_EQ(romeo.offers[1].size, 5 * kGiB + 3);
  PTransferRecord r = romeo.file.FindTransfer(whole);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Start, 0);
  EXPECT_EQ(r->Length, 5 * kGiB + 3);
  r = romeo.file.FindTransfer(tail);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Start, 4 * kGiB + 100);
  EXPECT_EQ(r->Length, 3);
  EXPECT_EQ(juliet.file.FindTransfer(tail)->Length, 3);
  // A range that leaves the file is not offered.
  EXPECT_EQ(juliet.file.OfferFile(romeo.Jid(), sparse.string(), 10, 5 * kGiB), kOfferFailed);
  // 10 bytes from 5 GiB end at 5 GiB + 10, past the file's 5 GiB + 3, so that offer above failed.
  // Declining cleans up both offers that were made.
  romeo.file.RejectFile(whole);
  romeo.file.RejectFile(tail);
  ASSERT_TRUE(Until([&] { return juliet.rejected.size() == 2; }));
}

TEST_F(FileTransfer, NegotiationRules) {
  Peer& juliet = LogIn("juliet", "balcony");
  Peer& romeo = LogIn("romeo", "raw", false);
  Peer& tybalt = LogIn("tybalt", "raw", false);
  std::ofstream(temp_ / "n.txt") << "negotiated";
  // Lists each method whose namespace's last path segment (ibb or bytestreams) appears in
  // `methods`. Returns whether juliet raised a new offer.
  auto offer_from_romeo = [&](const std::string& id, const std::string& sid,
                              const std::string& methods) {
    std::string options;
    for (const std::string ns :
         {"http://jabber.org/protocol/ibb", "http://jabber.org/protocol/bytestreams"}) {
      if (methods.find(ns.substr(ns.rfind('/') + 1)) != std::string::npos) {
        options += "<option><value>" + ns + "</value></option>";
      }
    }
    romeo.xmpp.SendXML("<iq type='set' id='" + id + "' to='" + juliet.Jid() + "'><si " + kSi +
                       " id='" + sid + "'><file " + kFileNs +
                       " name='n.txt' size='10'/><feature "
                       "xmlns='http://jabber.org/protocol/feature-neg'><x xmlns='jabber:x:data' "
                       "type='form'><field var='stream-method' type='list-single'>" +
                       options + "</field></x></feature></si></iq>");
    const size_t before = juliet.offers.size();
    return Until([&] { return juliet.offers.size() > before; });
  };
  // Sends a streamhost list for `sid` from `from` (port 1 is never reached) and returns whether an
  // answer came.
  auto streamhosts = [&](Peer& from, const std::string& id, const std::string& sid) {
    from.xmpp.SendXML("<iq type='set' id='" + id + "' to='" + juliet.Jid() +
                      "'><query xmlns='http://jabber.org/protocol/bytestreams' sid='" + sid +
                      "'><streamhost jid='p.test' host='127.0.0.1' port='1'/></query></iq>");
    return Until([&] { return from.IqWithId(id); });
  };

  // The methods the peer listed, and the ones enabled here.
  ASSERT_TRUE(offer_from_romeo("o1", "only-bs", "bytestreams"));
  // The offer's options mirror the methods romeo listed.
  EXPECT_EQ(juliet.offers.back().options, OptionBit(toSOCKS5));
  try {
    // IBB was not offered, so accepting with it throws. The offer is then declined with forbidden
    // and its record dropped.
    juliet.file.AcceptFile("only-bs", toIBB);
    ADD_FAILURE() << "accepted a method that was not offered";
  } catch (const EXMPPFileException& e) {
    EXPECT_STREQ(e.what(), "transfermode not supported");
  }
  ASSERT_TRUE(Until([&] { return romeo.IqWithId("o1"); }));
  EXPECT_TRUE(FindXML(romeo.IqWithId("o1"), "error/forbidden"));
  EXPECT_EQ(juliet.file.FindTransfer("only-bs"), nullptr);

  ASSERT_TRUE(offer_from_romeo("o2", "both", "ibb bytestreams"));
  // Both methods were listed, so both bits are set.
  EXPECT_EQ(juliet.offers.back().options, OptionBit(toSOCKS5) | OptionBit(toIBB));
  try {
    // Accepting with IBB throws because it is not enabled in this component's transfer modes,
    // although it was offered.
    juliet.file.AcceptFile("both", toIBB);
    ADD_FAILURE() << "accepted a method that is disabled";
  } catch (const EXMPPFileException& e) {
    EXPECT_STREQ(e.what(), "transfermode disabled");
  }
  // An unknown sid throws as well.
  EXPECT_THROW(juliet.file.AcceptFile("nothing-like-it", toSOCKS5), EXMPPFileException);

  // Streamhosts only from the offering peer, only after the user accepted.
  ASSERT_TRUE(offer_from_romeo("o3", "early", "bytestreams"));
  // The streamhost list arrives before the user accepted.
  ASSERT_TRUE(streamhosts(romeo, "h1", "early"));  // not accepted yet
  EXPECT_TRUE(FindXML(romeo.IqWithId("h1"), "error/service-unavailable"));
  juliet.file.AcceptFile("early", toSOCKS5);
  // Now accepted, but the list comes from a peer other than the offerer.
  ASSERT_TRUE(streamhosts(tybalt, "h2", "early"));  // someone else
  EXPECT_TRUE(FindXML(tybalt.IqWithId("h2"), "error/service-unavailable"));
  ASSERT_TRUE(streamhosts(romeo, "h3", "unknown-sid"));
  EXPECT_TRUE(FindXML(romeo.IqWithId("h3"), "error/service-unavailable"));
  // None of the three lists started a worker.
  EXPECT_EQ(juliet.file.FindTransfer("early")->Worker, nullptr);
  juliet.file.RejectFile("early");

  // Our offer: a streamhost-used naming no proxy we sent drops the transfer quietly.
  const std::string sid = juliet.file.OfferFile(romeo.Jid(), (temp_ / "n.txt").string());
  // The offer from juliet now goes to romeo, who answers by hand.
  ASSERT_TRUE(Until([&] { return romeo.RequestHaving("si/file"); }));
  const TXMLObject* offer = romeo.RequestHaving("si/file");
  // 10 is the byte length of "negotiated".
  EXPECT_EQ(FindXML(offer, "si/file")->GetAttribute("size"), "10");
  EXPECT_TRUE(FindXML(offer, "si/feature/x/field/option/value"));
  romeo.xmpp.SendXML(
      "<iq type='result' to='" + juliet.Jid() + "' id='" + offer->GetAttribute("id") +
      "'><si xmlns='http://jabber.org/protocol/si'><feature "
      "xmlns='http://jabber.org/protocol/feature-neg'><x xmlns='jabber:x:data' "
      "type='submit'><field var='stream-method'><value>"
      "http://jabber.org/protocol/bytestreams</value></field></x></feature></si></iq>");
  ASSERT_TRUE(Until([&] { return romeo.RequestHaving("query/streamhost"); }));
  // The streamhost-used names a host juliet never sent.
  romeo.xmpp.SendXML("<iq type='result' to='" + juliet.Jid() + "' id='" +
                     romeo.RequestHaving("query/streamhost")->GetAttribute("id") +
                     "'><query xmlns='http://jabber.org/protocol/bytestreams'><streamhost-used "
                     "jid='unknown.test'/></query></iq>");
  // The transfer is dropped with neither an end code nor a rejection.
  ASSERT_TRUE(Until([&] { return juliet.file.FindTransfer(sid) == nullptr; }));
  EXPECT_EQ(juliet.Ended(sid), -1);
  EXPECT_TRUE(juliet.rejected.empty());

  // Before a proxy is known, an offer lists no bytestreams.
  TXMPPFile fresh;
  fresh.SetXMPP(&juliet.xmpp);
  std::string sent;
  juliet.xmpp.OnSendXML = [&](const std::string& x) { sent += x; };
  EXPECT_NE(fresh.OfferFile(romeo.Jid(), (temp_ / "n.txt").string()), kOfferFailed);
  // With no proxy known, the offer lists no bytestreams, and its method list is empty.
  EXPECT_NE(sent.find("<field var=\"stream-method\" type=\"list-single\"></field>"),
            std::string::npos)
      << sent;
  sent.clear();
  // With both modes enabled but still no proxy, only IBB is listed.
  fresh.SetTransferModes(OptionBit(toSOCKS5) | OptionBit(toIBB));
  EXPECT_NE(fresh.OfferFile(romeo.Jid(), (temp_ / "n.txt").string()), kOfferFailed);
  EXPECT_NE(sent.find("list-single\"><option><value>http://jabber.org/protocol/ibb</value>"
                      "</option></field>"),
            std::string::npos)
      << sent;
  // Unhooks the capture; `sent` is a local that would dangle after the test.
  juliet.xmpp.OnSendXML = nullptr;
  // A file that does not exist cannot be offered.
  EXPECT_EQ(fresh.OfferFile(romeo.Jid(), (temp_ / "missing").string()), kOfferFailed);
}

}  // namespace
}  // namespace quillet::filetransfer
