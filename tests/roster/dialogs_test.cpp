// The subscription, create-group and add-contact dialogs' logic, with fake windows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "roster/contactdialogs.h"
#include "roster/contacts.h"
#include "roster/subscriptions.h"

namespace quillet::roster {
namespace {

// The two stanzas that accepting a request sends, joined into one string: subscribed, then a
// subscribe back to the same address.
std::string Approve(const std::string& jid) {
  return "<presence type=\"subscribed\" to=\"" + jid + "\"/><presence type=\"subscribe\" to=\"" +
         jid + "\"/>";
}
// The single stanza that refusing a request sends.
std::string Refuse(const std::string& jid) {
  return "<presence type=\"unsubscribed\" to=\"" + jid + "\"/>";
}

// Records whether the dialog would be on screen, as the request list shows and hides it.
struct FakeSubscriptionView : ISubscriptionView {
  void ShowRequests() override { visible = true; }
  void HideRequests() override { visible = false; }
  bool visible = false;
};

// Each stanza passed to the send callback is stored in sent. The display function wraps the
// address in angle brackets, so the tests can tell display text apart from the raw address.
struct Subscriptions : ::testing::Test {
  Subscriptions() { requests.SetView(&view); }
  // Reads the check state of every entry, including entry 0, which is the select-all row when
  // there are several requests.
  std::vector<bool> Checks() const {
    std::vector<bool> out;
    for (size_t i = 0; i < requests.EntryCount(); ++i) out.push_back(requests.Checked(i));
    return out;
  }
  std::vector<std::string> sent;
  FakeSubscriptionView view;
  TSubscriptionRequests requests{[this](const std::string& xml) { sent.push_back(xml); },
                                 [](const std::string& jid) { return "<" + jid + ">"; }};
};

// One request gives a 120-high layout with entries 0 and 1. A second request switches to the
// 208-high check list, where entry 0 has empty text.
TEST_F(Subscriptions, OneRequestIsSmallSeveralShowTheCheckList) {
  requests.AddSubscriptionRequest("romeo@quillet.test");
  EXPECT_TRUE(view.visible);
  EXPECT_FALSE(requests.Several());
  EXPECT_EQ(requests.Height(), 120);
  EXPECT_STREQ(requests.InfoKey(), "fmsubscribe.lbinfo");
  EXPECT_EQ(requests.EntryText(1), "<romeo@quillet.test>");  // the display address
  EXPECT_EQ(Checks(), (std::vector<bool>{true, true}));

  requests.AddSubscriptionRequest("mercutio@quillet.test");
  // The same address again adds no entry and leaves Pending in arrival order.
  requests.AddSubscriptionRequest("romeo@quillet.test");  // asked again: still one entry
  EXPECT_TRUE(requests.Several());
  EXPECT_EQ(requests.Height(), 208);
  EXPECT_STREQ(requests.InfoKey(), "fmsubscribelbinfos");
  EXPECT_EQ(requests.Pending(),
            (std::vector<std::string>{"romeo@quillet.test", "mercutio@quillet.test"}));
  EXPECT_EQ(requests.EntryText(0), "");
  EXPECT_EQ(requests.EntryText(2), "<mercutio@quillet.test>");
  EXPECT_EQ(Checks(), (std::vector<bool>{true, true, true}));

  // A flood stops at the cap; the server keeps the rest for the next login.
  for (int i = 0; i < 300; ++i) requests.AddRequest("bot" + std::to_string(i) + "@spam.test");
  // After the 300 additions, Pending stops at kMaxPending and the earlier requests keep their
  // places, so the extra ones are dropped from the end. The entry count is one higher because of
  // the select-all row.
  EXPECT_EQ(requests.Pending().size(), TSubscriptionRequests::kMaxPending);
  EXPECT_EQ(requests.EntryCount(), TSubscriptionRequests::kMaxPending + 1);
  EXPECT_EQ(requests.Pending()[1], "mercutio@quillet.test");
}

// Unticking romeo (entry 1) also clears select-all. Accept then answers only mercutio, and romeo
// stays, all ticked again, in the one-request layout.
TEST_F(Subscriptions, AcceptingOnlyTheSecondKeepsTheFirstChecked) {
  requests.AddSubscriptionRequest("romeo@quillet.test");
  requests.AddSubscriptionRequest("mercutio@quillet.test");
  requests.ClickEntry(1, false);
  EXPECT_EQ(Checks(), (std::vector<bool>{false, false, true}));
  // Cleared here so the check below proves that Accept showed the dialog again.
  view.visible = false;
  requests.Accept();
  EXPECT_EQ(sent, (std::vector<std::string>{Approve("mercutio@quillet.test")}));
  EXPECT_EQ(requests.Pending(), (std::vector<std::string>{"romeo@quillet.test"}));
  EXPECT_EQ(Checks(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(view.visible);  // shown again, now in the one-request layout
  EXPECT_EQ(requests.Height(), 120);
}

// With a single request, both buttons answer it even when its boxes are unticked, and then nothing
// is left and the dialog is hidden.
TEST_F(Subscriptions, ASingleRequestIsAnsweredWhateverItsCheckBoxes) {
  struct Case {
    void (TSubscriptionRequests::*button)();
    std::string expect;
  };
  for (const Case& c : {Case{&TSubscriptionRequests::Accept, Approve("romeo@quillet.test")},
                        Case{&TSubscriptionRequests::Reject, Refuse("romeo@quillet.test")}}) {
    sent.clear();
    requests.AddSubscriptionRequest("romeo@quillet.test");
    // In the one-request layout, unticking entry 0 unticks both entries.
    requests.ClickEntry(0, false);
    EXPECT_EQ(Checks(), (std::vector<bool>{false, false}));
    (requests.*c.button)();
    EXPECT_EQ(sent, std::vector<std::string>{c.expect});
    EXPECT_TRUE(requests.Pending().empty());
    EXPECT_EQ(requests.EntryCount(), 0u);
    EXPECT_FALSE(view.visible);
  }
}

// Rejecting with everything ticked answers c, b and a in that order, and writes the quote and
// angle brackets in b's address as XML entities.
TEST_F(Subscriptions, AnswersGoFromTheLastToTheFirstEscaped) {
  requests.AddSubscriptionRequest("a@quillet.test");
  requests.AddSubscriptionRequest("b\"/><x@quillet.test");  // a JID is the peer's text
  requests.AddSubscriptionRequest("c@quillet.test");
  requests.Reject();
  EXPECT_EQ(sent, (std::vector<std::string>{Refuse("c@quillet.test"),
                                            Refuse("b&quot;/&gt;&lt;x@quillet.test"),
                                            Refuse("a@quillet.test")}));
  EXPECT_FALSE(view.visible);
}

// Entry 0 is select-all and entries 1 to 3 are the addresses. For example, "one off" unticks entry
// 2 and so also clears select-all, giving {false, true, false, true}, while ticking entry 0 ticks
// every entry.
TEST_F(Subscriptions, SelectAll) {
  struct Click {
    size_t entry;
    bool on;
  };
  struct Case {
    const char* name;
    std::vector<Click> clicks;
    std::vector<bool> expect;
  };
  const Case cases[] = {
      {"none", {}, {true, true, true, true}},
      {"all off", {{0, false}}, {false, false, false, false}},
      {"all off, all on", {{0, false}, {0, true}}, {true, true, true, true}},
      {"one off", {{2, false}}, {false, true, false, true}},
      {"one off and on again", {{2, false}, {2, true}}, {false, true, true, true}},
      {"all off, one on", {{0, false}, {3, true}}, {false, false, false, true}},
      {"one off, all on", {{1, false}, {0, true}}, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    // Each case starts again from three new requests, all ticked.
    requests.ResetSubscriptions();
    for (const char* jid : {"a@q.test", "b@q.test", "c@q.test"}) requests.AddRequest(jid);
    for (const Click& k : c.clicks) requests.ClickEntry(k.entry, k.on);
    EXPECT_EQ(Checks(), c.expect) << c.name;
  }
}

// Hide (Escape) keeps the requests and a new request shows the dialog again. DecideLater forgets
// them without sending anything, and going offline clears them too.
TEST_F(Subscriptions, LaterForgetsEscapeKeepsDisconnectClears) {
  requests.AddSubscriptionRequest("romeo@quillet.test");
  requests.Hide();
  EXPECT_FALSE(view.visible);
  EXPECT_EQ(requests.Pending().size(), 1u);
  requests.AddSubscriptionRequest("mercutio@quillet.test");
  EXPECT_TRUE(view.visible);
  EXPECT_EQ(requests.Pending().size(), 2u);
  requests.DecideLater();
  EXPECT_FALSE(view.visible);
  EXPECT_TRUE(requests.Pending().empty());
  EXPECT_EQ(requests.EntryCount(), 0u);
  EXPECT_TRUE(sent.empty());

  // The core's disconnect reaches the dialog through the controller.
  struct Factory : IRosterWindowFactory {
    explicit Factory(ISubscriptionDialog& d) : dialog(d) {}
    ISubscriptionDialog* SubscriptionDialog() override { return &dialog; }
    ISubscriptionDialog& dialog;
  } factory(requests);
  TRosterController controller([](const std::string&) {}, [] { return std::string(); });
  controller.SetFactory(&factory);
  controller.SubscriptionRequest("tybalt@quillet.test");
  EXPECT_TRUE(view.visible);
  controller.Offline();
  EXPECT_FALSE(view.visible);
  EXPECT_TRUE(requests.Pending().empty());
  // After Offline there is nothing pending, so Accept sends no stanza.
  requests.Accept();  // nothing left to answer
  EXPECT_TRUE(sent.empty());
}

// The captions include letters beyond ASCII to test case folding. Work starts with flag 2, to show
// that creating a group adds bit 0 and keeps the other bits.
struct FakeGroups : IGroupTarget, IGroupSettings {
  std::vector<std::string> GroupCaptions() const override { return captions; }
  void CreateGroup(const std::string& name) override { captions.push_back(name); }
  void SetShowEmptyGroups(bool on) override { show_empty = on; }
  int64_t GroupFlags(const std::string& name) const override {
    auto it = flags.find(name);
    return it == flags.end() ? 0 : it->second;
  }
  void SetGroupFlags(const std::string& name, int64_t f) override { flags[name] = f; }
  std::vector<std::string> captions{"Friends", "Család", "Семья"};
  std::map<std::string, int64_t> flags{{"Work", 2}};
  bool show_empty = false;
};

// Names are trimmed and compared without regard to case, including Hungarian and Cyrillic letters.
// An address the gateway predicate accepts is refused, while near matches such as Friend and
// Csalad are allowed.
TEST(CreateGroup, RefusesEmptyTakenAndGatewayNames) {
  struct Case {
    const char* name;
    const char* warning;
  };
  const Case cases[] = {
      {"", "nogroupname"},
      {"   ", "nogroupname"},
      {"friends", "groupexists"},
      {"FRIENDS ", "groupexists"},
      {"CSALÁD", "groupexists"},  // letters beyond ASCII fold too
      {"семья", "groupexists"},
      {"icq.quillet.test", "nogatewaygroup"},
      {"Friend", ""},
      {"Csalad", ""},
  };
  for (const Case& c : cases) {
    FakeGroups groups;
    TGroupCreator creator(groups, groups,
                          [](const std::string& a) { return a == "icq.quillet.test"; });
    EXPECT_EQ(creator.Create(c.name), c.warning) << c.name;
    // An empty warning means the group was made: one more caption, empty groups shown, and one
    // more flag entry beside Work.
    const bool made = *c.warning == 0;
    EXPECT_EQ(groups.captions.size(), made ? 4u : 3u) << c.name;
    EXPECT_EQ(groups.show_empty, made) << c.name;
    EXPECT_EQ(groups.flags.size(), made ? 2u : 1u) << c.name;
  }
}

// " Work " is stored trimmed. Its flags are the existing 2 with bit 0 added, giving 3, while
// Travel has no stored flags and gets 0 | 1 = 1.
TEST(CreateGroup, SwitchesEmptyGroupsOnAndStoresTheGroupExpanded) {
  FakeGroups groups;
  TGroupCreator creator(groups, groups, {});
  EXPECT_EQ(creator.Create(" Work "), "");
  EXPECT_EQ(groups.captions.back(), "Work");
  EXPECT_TRUE(groups.show_empty);
  EXPECT_EQ(groups.flags["Work"], 3);  // bit 0 added, the others kept
  EXPECT_EQ(creator.Create("Travel"), "");
  EXPECT_EQ(groups.flags["Travel"], 1);
}

// A valid address has a non-empty user part, exactly one at sign, and a dot somewhere after it. It
// must not have a dot right after the at sign, doubled dots, a trailing dot, spaces, a slash or a
// newline.
TEST(ContactAddress, Rules) {
  struct Case {
    const char* address;
    bool valid;
  };
  const Case cases[] = {
      {"romeo@quillet.test", true},
      {"romeo.montague@mail.verona.it", true},
      {"r@q.t", true},
      {"", false},
      {"romeo", false},
      {"romeo@quillet", false},        // no dot after the at sign
      {"romeo.x@quillet", false},      // the dot is before it
      {"romeo@.quillet.test", false},  // dot right after the at sign
      {"romeo@quillet..test", false},  // two dots in a row
      {"romeo@@quillet.test", false},
      {"romeo@verona@quillet.test", false},
      {"romeo@quillet.test.", false},  // ends in a dot
      {"@quillet.test", false},        // no user part
      {"romeo montague@quillet.test", false},
      {"romeo@quillet.test/garden", false},
      {"romeo@quillet.test\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidContactAddress(c.address), c.valid) << c.address;
}

// The address is checked first (emailerror), then the list (buddyexists). The list predicate only
// knows lowercase tybalt, so the mixed-case address is matched case-insensitively. Surrounding
// spaces are trimmed, and an empty group or the no-group label is added with an empty group.
TEST(AddContact, ChecksTheAddressAndTheListThenAdds) {
  struct Case {
    const char* address;
    const char* group;
    const char* warning;
    const char* added;  // "jid|group", or empty
  };
  const Case cases[] = {
      {"romeo@quillet", "Friends", "emailerror", ""},
      {"romeo@quillet.test.", "", "emailerror", ""},
      {"tybalt@quillet.test", "Friends", "buddyexists", ""},
      {"Tybalt@Quillet.test", "Friends", "buddyexists", ""},
      {"romeo@quillet.test", "Friends", "", "romeo@quillet.test|Friends"},
      {" romeo@quillet.test ", "Other contacts", "", "romeo@quillet.test|"},
      {"romeo@quillet.test", "", "", "romeo@quillet.test|"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> added;
    TContactAdder adder([](const std::string& jid) { return jid == "tybalt@quillet.test"; },
                        [&](const std::string& jid, const std::string& group) {
                          added.push_back(jid + "|" + group);
                        });
    // The third argument is the caption of the no-group entry.
    EXPECT_EQ(adder.Add(c.address, c.group, "Other contacts"), c.warning) << c.address;
    EXPECT_EQ(added, *c.added ? std::vector<std::string>{c.added} : std::vector<std::string>{})
        << c.address;
  }
}

// Empty names and exact duplicates are dropped and the rest are sorted without regard to case,
// keeping both work and Work. The no-group caption always comes last, and it is the only entry
// when there are no groups.
TEST(AddContact, GroupEntriesEndWithOtherContacts) {
  EXPECT_EQ(TContactAdder::GroupEntries({"work", "", "Friends", "Work", "Friends"}, "Other"),
            (std::vector<std::string>{"Friends", "work", "Work", "Other"}));
  EXPECT_EQ(TContactAdder::GroupEntries({}, "Other"), (std::vector<std::string>{"Other"}));
}

}  // namespace
}  // namespace quillet::roster
