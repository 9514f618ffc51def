// The logic of the create-group and add-contact dialogs: what they accept, the warning
// (a language key) for what they refuse, and what accepting does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::roster {

// The contact list window, as creating a group needs it.
class IGroupTarget {
 public:
  virtual ~IGroupTarget() = default;
  // The captions of the groups the list holds.
  virtual std::vector<std::string> GroupCaptions() const = 0;
  // A local group (name and caption alike, not a gateway's), expanded; the list sorts
  // itself in group mode.
  virtual void CreateGroup(const std::string& name) = 0;
};

// The signed-in account's settings that a new group changes.
class IGroupSettings {
 public:
  virtual ~IGroupSettings() = default;
  virtual void SetShowEmptyGroups(bool on) = 0;
  // The flags of the account key "group" + name (bit 0: expanded); 0 when absent.
  virtual int64_t GroupFlags(const std::string& name) const = 0;
  virtual void SetGroupFlags(const std::string& name, int64_t flags) = 0;
};

inline constexpr int64_t kGroupExpanded = 1;
// Bit 7: the default group, which has no name.
inline constexpr int64_t kGroupNoName = 128;

// Compares two texts with letter case folded (ASCII, Latin, Greek and Cyrillic letters).
bool SameTextNoCase(std::string_view a, std::string_view b);
// The text with the letters SameTextNoCase folds in small letters, for finding one text in
// another without regard to case.
std::string FoldCase(std::string_view text);

// Leading and trailing blanks off.
std::string TrimBlanks(std::string_view text);

// An address one can add as a contact: user part, one "@", a domain with a "." that is
// neither right after the "@" nor after another "." and not at the end; nothing that
// cannot stand in a bare address (blanks, control characters, "/").
bool ValidContactAddress(std::string_view address);

class TGroupCreator {
 public:
  using TIsGateway = std::function<bool(const std::string& address)>;

  TGroupCreator(IGroupTarget& list, IGroupSettings& settings, TIsGateway is_gateway);

  // Creates the group; empty on success, else the warning's language key ("nogroupname",
  // "groupexists", "nogatewaygroup").
  std::string Create(std::string_view name);

 private:
  IGroupTarget& list_;
  IGroupSettings& settings_;
  TIsGateway is_gateway_;
};

class TContactAdder {
 public:
  using TInList = std::function<bool(const std::string& jid)>;
  using TAdd = std::function<void(const std::string& jid, const std::string& group)>;

  // `add` is the engine's AddContact.
  TContactAdder(TInList in_list, TAdd add);

  // Adds the contact; empty on success, else the warning's language key ("emailerror",
  // "buddyexists"). A group text equal to `other_group` (the "othergroup" text) is no group.
  std::string Add(std::string_view address, std::string_view group, std::string_view other_group);

  // The group combo's entries: the groups without the nameless one, sorted, and the
  // "othergroup" text last.
  static std::vector<std::string> GroupEntries(std::vector<std::string> groups,
                                               const std::string& other_group);

 private:
  TInList in_list_;
  TAdd add_;
};

}  // namespace quillet::roster
