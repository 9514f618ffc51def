// TContactList: the contact list window's logic without pixels. It turns the engine's roster,
// presence and picture events into roster view operations, keeps the per-account list
// options (groups, detail, sort, offline contacts) and the contacts' local names and
// pictures in the settings, filters by the search box, and carries out the contact, group
// and gateway menus and drops. The widget (roster/ui/) paints and asks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roster/contactdialogs.h"
#include "roster/contacts.h"
#include "roster/rosterview.h"
#include "xmpp/xmpp.h"

namespace quillet::roster {

// The settings the contact list reads and writes: the account's own section and one section
// per contact (the bare JID).
class IContactStore {
 public:
  virtual ~IContactStore() = default;
  virtual std::string ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const = 0;
  virtual int64_t ReadInteger(std::string_view section, std::string_view key,
                              int64_t def) const = 0;
  virtual void WriteString(std::string_view section, std::string_view key,
                           std::string_view value) = 0;
  virtual void WriteInteger(std::string_view section, std::string_view key, int64_t value) = 0;
  virtual void DeleteKey(std::string_view section, std::string_view key) = 0;
  virtual std::vector<std::string> Keys(std::string_view section) const = 0;
};

// A picture's kind from its first bytes: "gif", "jpeg", "png", "bmp", or empty.
std::string_view PictureKind(std::string_view data);

// A gateway group's caption: the domain up to its first "." with a capital initial (the
// whole domain when that is empty).
std::string GatewayCaption(std::string_view domain);

class TContactList : public IContactList, public IGroupTarget {
 public:
  // `heights(detailed, group)` gives the skin's entry heights; `text(key)` the language's.
  TContactList(TRoster& roster, xmpp::TXMPP& xmpp, IContactStore& store,
               std::function<int(bool detailed, bool group)> heights,
               std::function<std::string(std::string_view key)> text);

  // A picture made from file bytes of a known kind (the widget decodes); null when it fails.
  std::function<std::shared_ptr<TRosterPicture>(std::string_view kind, std::string_view data)>
      MakePicture;
  // The avatar folder: pictures named by their hash.
  std::filesystem::path AvatarDir;
  // The cached picture of that hash; none for a hash that is no plain file name, a missing
  // file or one too large to be a picture.
  std::optional<std::string> PictureData(const std::string& hash) const;
  // The list has groups (shown) or not (the empty-list page instead).
  std::function<void(bool has_groups)> OnShowList;
  // Open a chat with a contact (double click, Enter, a drop outside the window).
  std::function<void(const std::string& jid, const std::string& resource)> OnOpenChat;
  // A contact's picture changed (its bare JID): other windows showing it read it again.
  std::function<void(const std::string& jid)> OnPictureChanged;

  // --- the core's events ----------------------------------------------------------------
  void RosterChanged(const std::string& jid, const std::string& name, const std::string& group,
                     xmpp::TXMPPSubscription sub) override;
  void PresenceChanged(const xmpp::TXMPPPresenceRec& presence) override;
  void ContactPicture(const std::string& jid, const std::string& hash,
                      std::string_view data) override;
  void Offline() override;

  // --- at connect and from the list options ---------------------------------------------
  // The account's group keys, list options and the offline contacts' level.
  void Connected(const std::string& account);
  void LoadGroups();
  void UpdateGroupHeights();
  void SetDisplayMode(bool detailed);
  bool Detailed() const { return detailed_; }
  void SetGrouped(bool grouped);
  // The show-offline button: works in group mode only.
  void SetShowOffline(bool show);
  bool ShowOfflineOption() const;
  void SetShowEmptyGroups(bool show);
  bool ShowEmptyGroups() const;
  void Filter(const std::string& search);

  // --- menus and drops -------------------------------------------------------------------
  // The in-place rename's result: stored as the contact's `rename`, an empty text deletes it.
  void Renamed(TRosterItem& item, const std::string& text);
  void Resubscribe(const std::string& jid);
  void DeleteContact(const std::string& jid);
  // Refused (false) while the group has contacts; else its key goes and the group too.
  bool DeleteGroup(TGroup& group);
  // The create-group dialog's new group: empty, local, expanded (the dialog stores it).
  void CreateGroup(const std::string& name) override;
  // Group mode: the groups in list order; online/offline mode: the real groups, last first.
  std::vector<std::string> GroupCaptions() const override;
  void GatewayLogin(const std::string& gateway, bool login);
  // A dragged item released at list row `y` (inside the list) or outside the main window.
  void DropInList(TRosterItem& item, int y);
  void DropOutside(TRosterItem& item);
  // The empty list's page: the skin's template `tmpl` with the language's texts and links
  // ("#add", "#set", "#hlp") and the skin's line colour (0xBBGGRR).
  std::string EmptyListPage(std::string tmpl, uint32_t line_color) const;
  // The name the list shows for an item.
  std::string ShownName(const TRosterItem& item) const;

  const std::string& Account() const { return account_; }

 private:
  void LoadPicture(TRosterItem& item, const std::string& hash);
  void MoveItems(const std::vector<TRosterItem*>& items, TGroup& target);
  void ShowList();
  bool Accept(const TRosterItem& item) const;
  std::string GroupKey(const TGroup& group) const;

  TRoster& roster_;
  xmpp::TXMPP& xmpp_;
  IContactStore& store_;
  std::function<int(bool, bool)> heights_;
  std::function<std::string(std::string_view)> text_;
  std::string account_;
  std::string search_;
  bool detailed_ = true;
};

}  // namespace quillet::roster
