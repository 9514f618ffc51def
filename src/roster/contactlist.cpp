/*
 * Keeps the roster view in step with the XMPP session and with per-contact and per-account stored
 * settings. Engine callbacks feed it: RosterChanged adds, moves or removes contact items and their
 * groups, PresenceChanged updates resources, statuses and gateway groups, and ContactPicture sets
 * avatars whose files are read back by hash from AvatarDir. Connected restores the account's
 * groups and view options, and the setters store their option as well as applying it. Many changes
 * end with UpdateGroupHeights, which gives a group zero height when empty groups are hidden and it
 * has no visible items, and ShowList, which tells the owner whether any group is left.
 */
#include "roster/contactlist.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

#include "chat/formatting.h"
#include "chat/zstore.h"
#include "look/skin.h"
#include "xml/xmlobject.h"

namespace quillet::roster {

namespace {

// Everything before the first '/', or the whole jid when there is none.
std::string BareJid(std::string_view jid) {
  return std::string(jid.substr(0, jid.find('/')));
}

std::string ResourceOf(std::string_view jid) {
  const size_t slash = jid.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(jid.substr(slash + 1));
}

// Picture files over 1 MiB are not read.
constexpr size_t kMaxPictureFile = 1 << 20;

}  // namespace

// Recognizes an image by its leading bytes; for an unknown kind the result is empty and callers
// make no picture.
std::string_view PictureKind(std::string_view data) {
  if (data.starts_with("GIF")) return "gif";
  if (data.starts_with("\xFF\xD8\xFF")) return "jpeg";
  if (data.starts_with("\x89PNG")) return "png";
  if (data.starts_with("BM")) return "bmp";
  return {};
}

// Caption from the first label, its first ASCII letter capitalized: "icq.example.org" gives "Icq";
// a domain starting with '.' keeps the whole domain.
std::string GatewayCaption(std::string_view domain) {
  std::string caption(domain.substr(0, domain.find('.')));
  if (caption.empty()) caption = domain;
  if (!caption.empty() && caption[0] >= 'a' && caption[0] <= 'z') caption[0] -= 'a' - 'A';
  return caption;
}

TContactList::TContactList(TRoster& roster, xmpp::TXMPP& xmpp, IContactStore& store,
                           std::function<int(bool, bool)> heights,
                           std::function<std::string(std::string_view)> text)
    : roster_(roster),
      xmpp_(xmpp),
      store_(store),
      heights_(std::move(heights)),
      text_(std::move(text)) {
  // These lambdas capture this, so the roster must not call them after this list is gone.
  roster_.OnItemFilter = [this](TRosterItem& item, bool& accept) { accept = Accept(item); };
  roster_.OnItemEdit = [this](TRosterItem& item, const std::string& text) { Renamed(item, text); };
  roster_.OnItemDblClick = [this](TRosterItem& item) {
    if (OnOpenChat) OnOpenChat(item.Jid(), item.Resource());
  };
}

void TContactList::RosterChanged(const std::string& jid, const std::string& name,
                                 const std::string& group, xmpp::TXMPPSubscription sub) {
  const size_t at = jid.find('@');
  // Addresses without '@' get no contact item here.
  if (at == std::string::npos) return;
  std::vector<TRosterItem*> items;
  roster_.FindItemsByJid(jid, items);

  // Removal takes every item of the jid, and in grouped mode any group left empty, with animation
  // off.
  if (sub == xmpp::xsRemove) {
    roster_.Animate = false;
    for (TRosterItem* item : items) {
      TGroup& from = item->Group();
      roster_.RemoveItem(*item);
      if (from.ItemCount() == 0 && roster_.Grouped()) roster_.RemoveGroup(from);
    }
    ShowList();
    return;
  }

  std::string group_name = group;
  std::string caption = group;
  const std::string domain = jid.substr(at + 1);
  // A gateway contact goes to a group named by its domain, whatever group the server gave; a
  // contact with no group keeps the empty name under the "othergroup" caption.
  const bool gateway = xmpp_.IsGateway && xmpp_.IsGateway(domain);
  if (gateway) {
    group_name = domain;
    caption = GatewayCaption(domain);
  } else if (group_name.empty()) {
    caption = text_("othergroup");
  }
  TGroup& target = roster_.AddGroup(group_name, caption, gateway);
  target.SetExpanded(true, false);
  target.SetHeight(heights_(detailed_, true));
  target.Width = roster_.ClientWidth();

  if (!items.empty()) {
    // Items keep their state; in online/offline mode they stay in their state's group and
    // go to the new one when the list is grouped again.
    std::vector<TRosterItem*> moving;
    for (TRosterItem* item : items) {
      item->Subscription = sub;
      item->GroupName = group_name;
      if (roster_.Grouped() && &item->Group() != &target) moving.push_back(item);
    }
    // MoveItems recreates the items in the target group, keeping their status, name and picture.
    if (!moving.empty()) MoveItems(moving, target);
    roster_.Relayout();
  } else {
    // A new contact starts offline with its stored rename and cached picture; formatting is
    // stripped from the display name and the raw name is kept as given.
    TRosterItem& item = roster_.AddItem(group_name, jid, chat::StripFormatting(name), name);
    item.InGatewayGroup = target.IsGateway;
    item.Rename = store_.ReadString(jid, "rename", "");
    item.SetFullHeight(heights_(detailed_, false));
    item.Width = roster_.ClientWidth();
    item.Subscription = sub;
    item.SetStatus(TRoster::kOfflineStatus);
    const std::string picture = store_.ReadString(jid, "PICTURE", "");
    if (!picture.empty()) LoadPicture(item, picture);
  }
  UpdateGroupHeights();
  roster_.Sort();
  ShowList();
}

// Every item must share the first item's jid, since all are re-added under it. The first state
// comes back through AddItem and, when it had a resource, SetItemResource; each later one through
// SetItemResource alone.
void TContactList::MoveItems(const std::vector<TRosterItem*>& items, TGroup& target) {
  // The view moves items by taking them out and adding them again with their state.
  struct TState {
    std::string resource, display, raw, rename, status_text;
    int status, subscription, full_height;
    std::shared_ptr<TRosterPicture> avatar;
    bool gateway;
  };
  // States are copied before RemoveItem, after which the item pointers are no longer used.
  std::vector<TState> states;
  const std::string jid = items.front()->Jid();
  for (TRosterItem* item : items) {
    states.push_back({item->Resource(), item->DisplayName(), item->RawName(), item->Rename,
                      item->StatusText, item->Status(), item->Subscription, item->FullHeight(),
                      item->Avatar, target.IsGateway});
  }
  // Animation is off during the move and restored afterwards.
  const bool animate = roster_.Animate;
  roster_.Animate = false;
  for (TRosterItem* item : items) roster_.RemoveItem(*item);
  for (size_t i = 0; i < states.size(); ++i) {
    const TState& s = states[i];
    TRosterItem* item = i == 0 ? &roster_.AddItem(target.Name(), jid, s.display, s.raw)
                               : roster_.SetItemResource(jid, s.resource, s.display, s.raw);
    if (!item) continue;
    if (i == 0 && !s.resource.empty()) {
      item = roster_.SetItemResource(jid, s.resource, s.display, s.raw);
      if (!item) continue;
    }
    item->Rename = s.rename;
    item->StatusText = s.status_text;
    item->Subscription = s.subscription;
    item->Avatar = s.avatar;
    item->InGatewayGroup = s.gateway;
    item->SetFullHeight(s.full_height);
    item->Width = roster_.ClientWidth();
    item->SetStatus(s.status);
  }
  roster_.Animate = animate;
}

void TContactList::PresenceChanged(const xmpp::TXMPPPresenceRec& p) {
  const std::string jid = BareJid(p.Jid);
  // A presence from an address without '@' matters only for a gateway: its group is made on the
  // first available presence, and its online flag follows each presence after that.
  if (jid.find('@') == std::string::npos) {
    if (!xmpp_.IsGateway || !xmpp_.IsGateway(jid)) return;
    TGroup* group = roster_.FindGroup(jid);
    // An unavailable presence never creates the group.
    if (!group && p.Show != xmpp::xswUnavailable) {
      group = &roster_.AddGroup(jid, GatewayCaption(jid), true);
      group->SetExpanded(true, false);
      group->SetHeight(heights_(detailed_, true));
      group->Width = roster_.ClientWidth();
      ShowList();
    }
    if (group) {
      group->GatewayOnline = p.Show != xmpp::xswUnavailable;
      roster_.Invalidate(group);
    }
    return;
  }
  if (p.Show != xmpp::xswUnavailable) {
    std::string name = xmpp_.GetDisplayName(jid, p.Resource);
    // Without a nick or a roster name the engine answers the address itself; the list
    // shows the address on its own line, so the name stays the listed one (maybe empty).
    std::string address = xmpp_.GatewayDisplayJid(jid);
    if (!p.Resource.empty()) address += "/" + p.Resource;
    if (name == address) {
      const TRosterItem* listed = roster_.FindItemByJid(jid, false);
      name = listed ? listed->RawName() : std::string();
    }
    TRosterItem* item = roster_.SetItemResource(jid, p.Resource, chat::StripFormatting(name), name);
    if (!item) return;  // not in the list
    if (!item->Avatar) {
      // A new twin of a contact shows the contact's picture too.
      std::vector<TRosterItem*> twins;
      roster_.FindItemsByJid(jid, twins);
      // The last twin that has a picture wins.
      for (TRosterItem* t : twins) {
        if (t->Avatar) item->Avatar = t->Avatar;
      }
    }
    item->StatusText = p.Status;
    item->SetFullHeight(heights_(detailed_, false));
    item->Width = roster_.ClientWidth();
    item->SetStatus(p.Show);
  } else {
    // Unavailable: the resource is taken away, and the item RemoveResource returns, if any, is
    // marked offline with the last status text.
    TRosterItem* item = roster_.RemoveResource(jid, p.Resource);
    if (item) {
      item->StatusText = p.Status;
      item->SetStatus(TRoster::kOfflineStatus);
    }
  }
  UpdateGroupHeights();
  roster_.Sort();
}

void TContactList::ContactPicture(const std::string& jid, const std::string& hash,
                                  std::string_view data) {
  const std::string bare = BareJid(jid);
  const std::string resource = ResourceOf(jid);
  // The hash is stored under the bare jid whichever resource sent it, so LoadPicture finds it when
  // the contact is next added.
  store_.WriteString(bare, "PICTURE", hash);
  // A picture for the bare JID is the contact's, whichever resources are online.
  std::vector<TRosterItem*> items;
  // A resource with its own item gets the picture alone; otherwise every item of the bare jid
  // does.
  if (TRosterItem* exact = resource.empty() ? nullptr : roster_.FindItemExact(bare, resource)) {
    items.push_back(exact);
  } else {
    roster_.FindItemsByJid(bare, items);
  }
  // At login every presence brings the hash of the picture the list already took from the
  // cache for the roster: decoding it again would double the pictures' work.
  if (!hash.empty() && !items.empty() &&
      std::all_of(items.begin(), items.end(), [&](const TRosterItem* item) {
        return item->Avatar && item->Avatar->Hash == hash;
      })) {
    return;
  }
  // An unknown kind or a missing MakePicture leaves picture null, and the items then lose their
  // avatar.
  std::shared_ptr<TRosterPicture> picture;
  const std::string_view kind = PictureKind(data);
  if (!kind.empty() && MakePicture) picture = MakePicture(kind, data);
  if (picture) picture->Hash = hash;
  for (TRosterItem* item : items) {
    item->Avatar = picture;
    roster_.Invalidate(item);
  }
  if (OnPictureChanged) OnPictureChanged(bare);
}

std::optional<std::string> TContactList::PictureData(const std::string& hash) const {
  // A hash with a separator, or "." or "..", is refused, so it names only an entry of AvatarDir
  // itself.
  if (AvatarDir.empty() || hash.find_first_of("/\\") != std::string::npos || hash == ".." ||
      hash == ".") {
    return std::nullopt;
  }
  const std::filesystem::path file = AvatarDir / hash;
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  // A missing file, a size error or more than 1 MiB gives nullopt.
  if (error || size > kMaxPictureFile) return std::nullopt;
  return chat::ReadWholeFile(file);
}

void TContactList::LoadPicture(TRosterItem& item, const std::string& hash) {
  const std::optional<std::string> data = PictureData(hash);
  // A missing file leaves the avatar as it was; so does an unknown kind.
  if (!data) return;
  const std::string_view kind = PictureKind(*data);
  if (!kind.empty() && MakePicture) item.Avatar = MakePicture(kind, *data);
  if (item.Avatar) item.Avatar->Hash = hash;
}

void TContactList::Offline() {
  roster_.Clear();
  ShowList();
}

void TContactList::Connected(const std::string& account) {
  // Must be set first: every store read below uses it. Detail and grouping default to on.
  account_ = account;
  LoadGroups();
  SetDisplayMode(store_.ReadInteger(account_, "ROSTER_DETAIL", 1) != 0);
  roster_.SetGrouped(store_.ReadInteger(account_, "ROSTER_SORT", 1) != 0);
  roster_.SetShowOffline(ShowOfflineOption() ? 1 : 0);
  UpdateGroupHeights();
  roster_.SelectFirst();
  ShowList();
}

void TContactList::LoadGroups() {
  for (const std::string& key : store_.Keys(account_)) {
    // Each account key starting with "group" in any case restores a group. The rest of the key is
    // the caption, and the name too unless kGroupNoName marks the nameless default group:
    // "groupFriends" with flags 1 gives an expanded group named and captioned "Friends".
    if (key.size() < 5 || !SameTextNoCase(key.substr(0, 5), "group")) continue;
    const int64_t flags = store_.ReadInteger(account_, key, 0);
    const std::string rest = key.substr(5);
    const std::string name = (flags & kGroupNoName) ? std::string() : rest;
    TGroup* found = nullptr;
    // A nameless key matches the group with an empty name, any other key matches by case-folded
    // caption; visible groups are searched before hidden ones, and the first match wins.
    const auto look = [&](const std::vector<std::unique_ptr<TGroup>>& groups) {
      for (const auto& g : groups) {
        if (found) return;
        if (name.empty() ? g->Name().empty() : SameTextNoCase(g->Caption(), rest)) found = g.get();
      }
    };
    look(roster_.Groups());
    look(roster_.HiddenGroups());
    if (!found) {
      // A group not found is created as a local, non-gateway group.
      found = &roster_.AddGroup(name, rest, false);
      found->SetHeight(heights_(detailed_, true));
      found->Width = roster_.ClientWidth();
    }
    found->SetExpanded((flags & kGroupExpanded) != 0, false);
  }
}

bool TContactList::ShowEmptyGroups() const {
  return store_.ReadInteger(account_, "showemptygroups", 1) != 0;
}

void TContactList::SetShowEmptyGroups(bool show) {
  store_.WriteInteger(account_, "showemptygroups", show ? 1 : 0);
  UpdateGroupHeights();
}

bool TContactList::ShowOfflineOption() const {
  return store_.ReadInteger(account_, "showofflinecontacts", 1) != 0;
}

void TContactList::UpdateGroupHeights() {
  const bool show_empty = ShowEmptyGroups();
  const int height = heights_(detailed_, true);
  for (const auto& g : roster_.GroupsUnsorted()) {
    // The second argument to heights_ is true for group headers and false for items throughout
    // this list.
    g->SetHeight(!show_empty && g->VisibleCount() == 0 ? 0 : height);
  }
}

void TContactList::SetDisplayMode(bool detailed) {
  detailed_ = detailed;
  store_.WriteInteger(account_, "ROSTER_DETAIL", detailed ? 1 : 0);
  roster_.SetHeights(heights_(detailed, true), heights_(detailed, false));
  UpdateGroupHeights();
}

void TContactList::SetGrouped(bool grouped) {
  store_.WriteInteger(account_, "ROSTER_SORT", grouped ? 1 : 0);
  roster_.SetGrouped(grouped);
  UpdateGroupHeights();
}

void TContactList::SetShowOffline(bool show) {
  // Ignored outside grouped mode, and then nothing is stored either.
  if (!roster_.Grouped()) return;
  store_.WriteInteger(account_, "showofflinecontacts", show ? 1 : 0);
  roster_.SetShowOffline(show ? 1 : 0);
  UpdateGroupHeights();
}

bool TContactList::Accept(const TRosterItem& item) const {
  if (search_.empty()) return true;
  // search_ is folded already by Filter; the jid, then the shown name (rename, else raw name), are
  // folded and searched, the name with formatting stripped after folding.
  if (FoldCase(item.Jid()).find(search_) != std::string::npos) return true;
  const std::string& name = item.Rename.empty() ? item.RawName() : item.Rename;
  return chat::StripFormatting(FoldCase(name)).find(search_) != std::string::npos;
}

void TContactList::Filter(const std::string& search) {
  search_ = FoldCase(search);
  // Animation is on only while the filter is applied.
  roster_.Animate = true;
  roster_.ApplyFilter();
  roster_.Animate = false;
  UpdateGroupHeights();
}

void TContactList::Renamed(TRosterItem& item, const std::string& text) {
  // An empty text deletes the stored rename; either way every twin of the jid gets the same name.
  if (text.empty()) {
    store_.DeleteKey(item.Jid(), "rename");
  } else {
    store_.WriteString(item.Jid(), "rename", text);
  }
  std::vector<TRosterItem*> twins;
  roster_.FindItemsByJid(item.Jid(), twins);
  for (TRosterItem* t : twins) {
    t->Rename = text;
    roster_.Invalidate(t);
  }
}

void TContactList::Resubscribe(const std::string& jid) {
  // The jid is XML-escaped before it goes into the attribute.
  xmpp_.SendXML("<presence to=\"" + xml::EscapeXML(jid) + "\" type=\"subscribe\"/>");
}

void TContactList::DeleteContact(const std::string& jid) {
  xmpp_.RemoveContact(jid);
}

// Matches LoadGroups: the name after "group", or the caption for the nameless group.
std::string TContactList::GroupKey(const TGroup& group) const {
  return "group" + (group.Name().empty() ? group.Caption() : group.Name());
}

bool TContactList::DeleteGroup(TGroup& group) {
  // Only an empty group can be deleted; its stored flags go with it.
  if (group.ItemCount() > 0) return false;
  store_.DeleteKey(account_, GroupKey(group));
  roster_.RemoveGroup(group);
  ShowList();
  return true;
}

void TContactList::CreateGroup(const std::string& name) {
  TGroup& g = roster_.AddGroup(name, name, false);
  g.SetExpanded(true, false);
  g.SetHeight(heights_(detailed_, true));
  g.Width = roster_.ClientWidth();
  if (roster_.Grouped()) roster_.Sort();
  UpdateGroupHeights();
  ShowList();
}

std::vector<std::string> TContactList::GroupCaptions() const {
  std::vector<std::string> captions;
  if (roster_.Grouped()) {
    for (const auto& g : roster_.Groups()) captions.push_back(g->Caption());
  } else {
    // Outside grouped mode the groups are hidden, and their captions are listed from the back.
    const auto& hidden = roster_.HiddenGroups();
    for (auto it = hidden.rbegin(); it != hidden.rend(); ++it) captions.push_back((*it)->Caption());
  }
  return captions;
}

void TContactList::GatewayLogin(const std::string& gateway, bool login) {
  const std::string to = xml::EscapeXML(gateway);
  xmpp_.SendXML(login ? "<presence to=\"" + to + "\"/>"
                      : "<presence type=\"unavailable\" to=\"" + to + "\"/>");
}

void TContactList::DropInList(TRosterItem& item, int y) {
  if (!roster_.Grouped()) return;
  TGroup* group = roster_.GroupAt(y);
  // Only a drop onto another non-gateway group asks the server to change the contact's group; the
  // list itself is not changed here.
  if (!group || group == &item.Group() || group->IsGateway) return;
  xmpp_.SetContactGroup(item.Jid(), group->Name());
}

void TContactList::DropOutside(TRosterItem& item) {
  if (OnOpenChat) OnOpenChat(item.Jid(), item.Resource());
}

// Rename first, then the roster name, then the displayed address with its resource.
std::string TContactList::ShownName(const TRosterItem& item) const {
  if (!item.Rename.empty()) return item.Rename;
  if (!item.RawName().empty()) return item.RawName();
  std::string shown = xmpp_.GatewayDisplayJid(item.Jid());
  if (!item.Resource().empty()) shown += "/" + item.Resource();
  return shown;
}

std::string TContactList::EmptyListPage(std::string tmpl, uint32_t line_color) const {
  const auto replace = [](std::string& text, std::string_view key, const std::string& value) {
    text = look::ReplaceAll(std::move(text), key, value, /*ci=*/false);
  };
  const auto link = [this](const char* href, const char* key) {
    return "<a href=\"" + std::string(href) + "\" style=\"color: #F90000;\">" +
           xml::EscapeXML(text_(key)) + "</a>";
  };
  // Each language text is XML-escaped before its placeholder is replaced by link markup, so only
  // the link HTML stays unescaped.
  std::string add = xml::EscapeXML(text_("htmladdbuddy") + " ");
  replace(add, "%htmladdbuddylink%",
          "<span style=\"padding: 0 4px; color: #A5A5A5;\">" + link("#add", "htmladdbuddylink") +
              "</span>");
  std::string transport = xml::EscapeXML(text_("hastransport"));
  replace(transport, "%hastransportlink%", link("#set", "hastransportlink"));
  std::string help = xml::EscapeXML(text_("nobuddyhelp"));
  replace(help, "%nobuddyhelplink%", link("#hlp", "nobuddyhelplink"));
  char color[8];
  // line_color holds red in its low byte: 0x0000FF gives "#FF0000", exactly filling the 8-byte
  // buffer.
  std::snprintf(color, sizeof color, "#%02X%02X%02X", line_color & 0xFF, (line_color >> 8) & 0xFF,
                (line_color >> 16) & 0xFF);
  replace(tmpl, "%nopartners%", xml::EscapeXML(text_("nopartners")));
  replace(tmpl, "%bordercolor%", color);
  replace(tmpl, "%htmladdbuddy%", add);
  replace(tmpl, "%hastransport%", transport);
  replace(tmpl, "%nobuddyhelp%", help);
  return tmpl;
}

void TContactList::ShowList() {
  // Tells the owner whether the roster holds any group at all.
  if (OnShowList) OnShowList(!roster_.GroupsUnsorted().empty());
}

}  // namespace quillet::roster
