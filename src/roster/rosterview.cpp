/*
 * Models the roster view without pixels: groups of contact items, each with an animated height,
 * laid out top to bottom in content pixels with a scroll position, a selection, mouse and keyboard
 * handling and an in-place editor, all reported through the On* callbacks. Changes only mark a
 * sort or layout as pending; Flush performs them before any read that needs positions, such as
 * Top, Groups, Selected or ComponentAt. In grouped mode groups_ holds the user's groups;
 * ungrouped, it holds exactly an Online and an Offline group while the user's groups wait empty in
 * hidden_. by_jid_ finds every item of a JID, one per resource. The host drives animation by
 * calling AnimationStep after OnAnimationWanted until it returns false.
 */
#include "roster/rosterview.h"

#include <algorithm>
#include <cmath>
#include <locale>

namespace quillet::roster {

namespace {

// Code points of UTF-8 text; a stray byte becomes a lone low surrogate so it still sorts.
std::wstring Decode(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Lead byte classes: 0xxxxxxx is 1 byte, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a continuation
    // byte or 0xF8 and above gives 0 and fails. For "é" (C3 A9): len 2, cp starts at 0x03, then
    // (0x03 << 6) | 0x29 gives 0xE9.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // A sequence that runs past the end of the text fails as well.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c >> 6) == 2;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      // Only the one bad byte is consumed, so decoding resumes at the next byte; a lone 0x80
      // becomes U+DC80.
      out.push_back(static_cast<wchar_t>(0xDC00 + b));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

struct TLocales {
  std::locale fold;   // Unicode case mapping, whatever the user's locale is
  std::locale order;  // the user's collation
  bool collate = false;
  // A locale whose name is unknown throws and leaves the member as the default-constructed global
  // locale.
  TLocales() {
    try {
      fold = std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
    }
    try {
      order = std::locale("");
      // Collation is used only for a named user locale other than C, POSIX or C.UTF-8; otherwise
      // sort keys stay plain lower-cased code points.
      collate = order.name() != "C" && order.name() != "POSIX" && order.name() != "C.UTF-8";
    } catch (const std::runtime_error&) {
    }
  }
};

const TLocales& Locales() {
  // Built once on first use; a function-local static is initialised exactly once even with several
  // threads.
  static const TLocales locales;
  return locales;
}

// Plain wide-string comparison; for keys from collate::transform this gives the same order as
// comparing the original texts in that locale.
bool KeyLess(const std::wstring& a, const std::wstring& b) {
  return a < b;
}

}  // namespace

std::wstring RosterSortKey(std::string_view name) {
  const TLocales& l = Locales();
  std::wstring text = Decode(name);
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(l.fold);
  // Case folding maps each wide character on its own, so "Bob" and "bob" get the same key and
  // their order falls to the stable sorts.
  ctype.tolower(text.data(), text.data() + text.size());
  if (!l.collate) return text;
  const auto& coll = std::use_facet<std::collate<wchar_t>>(l.order);
  return coll.transform(text.data(), text.data() + text.size());
}

// --- TRosterComponent --------------------------------------------------------------------

int TRosterComponent::Top() const {
  // Flushes first so a pending sort or layout has placed y_; the result is in control coordinates.
  roster_->Flush();
  return y_ - roster_->scroll_pos_;
}

// --- TRosterItem -------------------------------------------------------------------------

TRosterItem::TRosterItem(TRoster& roster, TGroup& group, std::string jid)
    : TRosterComponent(roster, 0),
      group_(&group),
      jid_(std::move(jid)),
      full_height_(roster.item_height_) {
  Width = roster.ClientWidth();
  // No names are set yet, so the first key folds the JID.
  Refold();
}

void TRosterItem::SetNames(std::string display_name, std::string raw_name) {
  display_name_ = std::move(display_name);
  raw_name_ = std::move(raw_name);
  Refold();
}

const std::string& TRosterItem::SortName() const {
  // Falls back from the local display name to the server's name and then the JID; an item with
  // neither name sorts by its JID.
  return !display_name_.empty() ? display_name_ : !raw_name_.empty() ? raw_name_ : jid_;
}

void TRosterItem::Refold() {
  key_ = RosterSortKey(SortName());
}

void TRosterItem::SetStatus(int value) {
  status_ = value;
  UpdateTarget();
}

bool TRosterItem::IsVisible() const {
  const TRoster& r = Roster();
  // In grouped mode an offline contact is shown only when show_offline_ is at least 1; ungrouped,
  // offline contacts sit in the Offline group and only the filter can hide them.
  return Accepted && !(r.grouped_ && status_ == TRoster::kOfflineStatus && r.show_offline_ < 1);
}

bool TRosterItem::IsLaidOut() const {
  // Takes space in the list: its own heights are nonzero and its group is not fully collapsed.
  return height_ != 0 && full_height_ != 0 && group_->fraction_ != 0;
}

void TRosterItem::UpdateTarget() {
  TRoster& r = Roster();
  const bool visible = IsVisible();
  const auto fraction = [this] {
    return full_height_ ? std::clamp(double(height_) / full_height_, 0.0, 1.0) : 0.0;
  };
  // Shrinks an item that takes space or is still growing; without Animate it vanishes at once.
  if (!visible && (IsLaidOut() || direction_ == 1)) {
    if (r.Animate) {
      direction_ = -1;
      stamp_ = r.Now();
      // The animation restarts from the current height, so a reversal mid-way continues smoothly:
      // 10 of 20 pixels gives fraction 0.5.
      fraction_ = fraction();
    } else {
      height_ = 0;
      direction_ = 0;
    }
  }
  // Grows an item that takes no space or is still shrinking; without Animate it takes its full
  // height at once.
  if (visible && (!IsLaidOut() || direction_ == -1)) {
    if (r.Animate) {
      direction_ = 1;
      stamp_ = r.Now();
      fraction_ = fraction();
    } else {
      height_ = full_height_;
      direction_ = 0;
    }
  }
  // Only marks the layout pending; positions change at the next Flush.
  r.Relayout();
}

void TRosterItem::SetFullHeight(int value) {
  if (value == full_height_) return;
  TRoster& r = Roster();
  // Growing animates from the current height; a smaller line takes its size at once, as
  // shrinking would run on to zero and hide the contact.
  const bool laid_out = IsLaidOut();
  full_height_ = value;
  if (laid_out && height_ < value) {
    direction_ = 1;
    stamp_ = r.Now();
    // Growing from 12 to a new full height of 24 starts the fraction at 0.5, so the line grows on
    // from where it is.
    fraction_ = value ? double(height_) / value : 1.0;
  } else if (height_ > value) {
    height_ = value;
  }
  r.Relayout();
  r.Invalidate(nullptr);
  r.StartAnimation();
}

// Advances the item's height by the elapsed share of kItemAnimationMs, so a full grow or shrink
// takes that long at any step rate. Sets `changed` while the item moves and returns true only when
// a removed item has shrunk to zero, telling the caller to free it.
bool TRosterItem::Step(int64_t now, bool& changed) {
  if (direction_ == 0) return false;
  changed = true;
  const double d = double(now - stamp_) / TRoster::kItemAnimationMs;
  stamp_ = now;
  if (direction_ > 0) {
    fraction_ = std::min(1.0, fraction_ + d);
    // With full height 20 and fraction 0.33 the line is 7 pixels tall.
    height_ = static_cast<int>(std::lround(full_height_ * fraction_));
    if (height_ >= full_height_) {
      height_ = full_height_;
      direction_ = 0;
    }
  } else {
    fraction_ = std::max(0.0, fraction_ - d);
    height_ = static_cast<int>(std::lround(full_height_ * fraction_));
    if (height_ <= 0) {
      height_ = 0;
      // A removed item stays marked as shrinking; AnimationStep frees it on this return.
      if (free_when_hidden_) return true;
      direction_ = 0;
    }
  }
  return false;
}

// --- TGroup ------------------------------------------------------------------------------

TGroup::TGroup(TRoster& roster, std::string name, std::string caption, bool gateway)
    : TRosterComponent(roster, roster.group_height_), IsGateway(gateway), name_(std::move(name)) {
  Width = roster.ClientWidth();
  SetCaption(std::move(caption));
}

void TGroup::SetCaption(std::string caption) {
  caption_ = std::move(caption);
  // Groups sort by their caption's key, not by their name.
  key_ = RosterSortKey(caption_);
}

const std::vector<std::unique_ptr<TRosterItem>>& TGroup::Items() const {
  // Flushes so the items come in sorted order.
  Roster().Flush();
  return items_;
}

int TGroup::VisibleCount() const {
  return static_cast<int>(
      std::count_if(items_.begin(), items_.end(), [](const auto& i) { return i->IsVisible(); }));
}

void TGroup::SetHeight(int value) {
  if (value == height_) return;
  height_ = value;
  Roster().Relayout();
}

void TGroup::SetExpanded(bool value, bool animate) {
  if (value == expanded_) return;
  expanded_ = value;
  TRoster& r = Roster();
  // Only the clock is restarted; Step moves fraction_ toward the new state on later animation
  // steps.
  if (animate) {
    stamp_ = r.Now();
    r.StartAnimation();
    return;
  }
  fraction_ = value ? 1 : 0;
  // A collapse animation left the items at height 0: give the shown ones their lines back.
  for (auto& item : items_) {
    // Items with their own animation running keep their heights; only settled, shown ones are
    // restored.
    if (value && item->IsVisible() && item->direction_ == 0) item->height_ = item->full_height_;
  }
  r.Relayout();
  r.Invalidate(nullptr);
}

// Moves the group's expand fraction toward 1 or 0 by the elapsed share of kGroupAnimationMs and
// scales its settled items' heights with it. The stamp is renewed on every call, so time spent
// idle is not counted once a new animation starts.
bool TGroup::Step(int64_t now, bool& changed) {
  const double end = expanded_ ? 1.0 : 0.0;
  const int64_t elapsed = now - stamp_;
  stamp_ = now;
  // The min and max clamps below land exactly on 1.0 and 0.0, so this equality does end the
  // animation.
  if (fraction_ == end) return false;
  // An empty group has nothing to show moving: it takes its end state at once, so items
  // added later are not stuck behind a fraction of 0.
  if (items_.empty()) {
    fraction_ = end;
    return false;
  }
  changed = true;
  const double d = double(elapsed) / TRoster::kGroupAnimationMs;
  fraction_ = expanded_ ? std::min(1.0, fraction_ + d) : std::max(0.0, fraction_ - d);
  for (auto& item : items_) {
    // Each settled, shown item follows the group: full height 20 at fraction 0.5 gives 10 pixels;
    // a finished collapse leaves them at 0, which SetExpanded restores on a later expand.
    if (item->IsVisible() && item->direction_ == 0)
      item->height_ = static_cast<int>(std::lround(item->full_height_ * fraction_));
  }
  Roster().Relayout();
  return true;
}

// --- TRoster: content --------------------------------------------------------------------

TRoster::TRoster(TClock clock) : clock_(std::move(clock)) {}

TRoster::~TRoster() {
  // Nothing may call back into a half-destroyed roster.
  OnEditorHide = nullptr;
  OnInvalidate = nullptr;
  // The entry pointers are cleared before the groups and items they point into are destroyed.
  selected_ = hot_ = pressed_ = nullptr;
  edit_item_ = nullptr;
}

TGroup* TRoster::FindGroup(const std::string& name) const {
  // Searches the current mode's own list by name: ungrouped, the user's groups wait in hidden_.
  for (const auto& g : grouped_ ? groups_ : hidden_)
    if (g->name_ == name) return g.get();
  return nullptr;
}

TGroup& TRoster::MakeGroup(const std::string& name, const std::string& caption, bool gateway) {
  auto group = std::make_unique<TGroup>(*this, name, caption, gateway);
  TGroup& g = *group;
  (grouped_ ? groups_ : hidden_).push_back(std::move(group));
  return g;
}

TGroup& TRoster::AddGroup(const std::string& name, const std::string& caption, bool gateway) {
  // Adding an existing name returns that group unchanged, its caption included.
  if (TGroup* found = FindGroup(name)) return *found;
  TGroup& g = MakeGroup(name, caption, gateway);
  // A hidden group is not in the list and cannot be the selection.
  if (!selected_ && grouped_) selected_ = &g;
  try {
    Relayout();
  } catch (const std::exception&) {
  }
  return g;
}

TRosterItem& TRoster::AddItemTo(const std::string& group_name, const std::string& jid,
                                const std::string& display_name, const std::string& raw_name) {
  // First item while ungrouped with no groups at all: SwitchMode(false) builds the Online/Offline
  // pair first.
  if (!grouped_ && groups_.empty()) SwitchMode(false);
  // Ungrouped, every new item starts in Online (the first of the pair); MoveToStateGroups sorts it
  // by status later.
  TGroup* group = grouped_ ? FindGroup(group_name) : groups_.front().get();
  if (!group) throw ERosterError("group : " + group_name + " not found");
  // The same JID may appear in several groups, but twice in one group throws.
  for (TRosterItem* other : Candidates(jid))
    if (&other->Group() == group) throw ERosterError("item already exists : " + jid);
  return InsertItem(*group, group_name, jid, display_name, raw_name);
}

TRosterItem& TRoster::InsertItem(TGroup& group, const std::string& group_name,
                                 const std::string& jid, const std::string& display_name,
                                 const std::string& raw_name) {
  auto owned = std::make_unique<TRosterItem>(*this, group, jid);
  TRosterItem& item = *owned;
  // GroupName is kept so that switching back to grouped mode finds the item's home group.
  item.GroupName = group_name;
  item.SetNames(display_name, raw_name);
  group.items_.push_back(std::move(owned));
  IndexAdd(item);
  ++item_count_;
  // Only an item added to an expanded group while animating grows in from zero; otherwise its
  // height stays 0 until UpdateTarget lays it out.
  if (Animate && group.expanded_) {
    item.direction_ = 1;
    item.stamp_ = Now();
    item.fraction_ = 0;
    StartAnimation();
  }
  return item;
}

TRosterItem& TRoster::AddItem(const std::string& group_name, const std::string& jid,
                              const std::string& display_name, const std::string& raw_name) {
  // The reference stays valid after sorting, as items are held by pointer and only the pointers
  // move.
  TRosterItem& item = AddItemTo(group_name, jid, display_name, raw_name);
  Sort();
  return item;
}

TRosterItem* TRoster::SetItemResource(const std::string& jid, const std::string& resource,
                                      const std::string& display_name,
                                      const std::string& raw_name) {
  // Lookup order: the item already showing this resource, then an item of the JID with no resource
  // yet, which is claimed. With items "" and "home", a presence from "work" takes the "" item;
  // with only "home", it gets a twin. Returns null for a JID not in the list.
  TRosterItem* item = FindItemExact(jid, resource);
  if (!item) item = FindItemByJid(jid, true);
  if (!item) {
    TRosterItem* any = FindItemByJid(jid, false);
    if (!any) return nullptr;
    // A twin for another resource, beside the first item.
    TRosterItem& twin = InsertItem(any->Group(), any->GroupName, jid, display_name, raw_name);
    twin.InGatewayGroup = any->InGatewayGroup;
    // The twin copies the full height so it matches the current skin's line.
    twin.full_height_ = any->full_height_;
    item = &twin;
  }
  item->SetNames(display_name, raw_name);
  item->resource_ = resource;
  Sort();
  return item;
}

TRosterItem* TRoster::RemoveResource(const std::string& jid, const std::string& resource) {
  TRosterItem* item = FindItemExact(jid, resource);
  if (!item) return nullptr;
  // The last item of a JID keeps its place and only loses its resource; any other is removed.
  // Returns the kept item, or null when removed or not found.
  if (Candidates(jid).size() == 1) {
    item->resource_.clear();
    return item;
  }
  RemoveItem(*item);
  return nullptr;
}

std::vector<TRosterItem*> TRoster::Candidates(const std::string& jid) {
  auto it = by_jid_.find(jid);
  if (it == by_jid_.end()) return {};
  // A copy, so callers may remove items while walking the result.
  std::vector<TRosterItem*> items = it->second;
  if (items.size() > 1) {
    // Several items of one contact: list order decides, so bring the order up to date.
    Flush();
    std::stable_sort(items.begin(), items.end(), [this](TRosterItem* a, TRosterItem* b) {
      const int ga = GroupIndex(a->Group()), gb = GroupIndex(b->Group());
      return ga != gb ? ga < gb : ItemIndex(*a) < ItemIndex(*b);
    });
  }
  return items;
}

TRosterItem* TRoster::FindItem(const std::string& jid, const std::string& resource) {
  // An empty resource never matches here, unlike FindItemExact.
  return resource.empty() ? nullptr : FindItemExact(jid, resource);
}

TRosterItem* TRoster::FindItemExact(const std::string& jid, const std::string& resource) {
  for (TRosterItem* item : Candidates(jid))
    if (item->resource_ == resource) return item;
  return nullptr;
}

TRosterItem* TRoster::FindItemByJid(const std::string& jid, bool without_resource) {
  for (TRosterItem* item : Candidates(jid))
    if (!without_resource || item->resource_.empty()) return item;
  return nullptr;
}

int TRoster::FindItemsByJid(const std::string& jid, std::vector<TRosterItem*>& items) {
  items = Candidates(jid);
  return static_cast<int>(items.size());
}

void TRoster::IndexAdd(TRosterItem& item) {
  by_jid_[item.jid_].push_back(&item);
}

void TRoster::IndexRemove(TRosterItem& item) {
  auto it = by_jid_.find(item.jid_);
  if (it == by_jid_.end()) return;
  std::erase(it->second, &item);
  // An emptied entry is erased so by_jid_ only holds JIDs that still have items.
  if (it->second.empty()) by_jid_.erase(it);
}

int TRoster::GroupIndex(const TGroup& group) const {
  for (size_t i = 0; i < groups_.size(); ++i)
    if (groups_[i].get() == &group) return static_cast<int>(i);
  // -1 for a group that is not in groups_, such as a waiting hidden group.
  return -1;
}

int TRoster::ItemIndex(const TRosterItem& item) {
  const auto& items = item.group_->items_;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].get() == &item) return static_cast<int>(i);
  return -1;
}

// Clears every roster pointer aimed at an entry about to go, so none is used after it is freed; if
// it was being edited, the editor is hidden.
void TRoster::ForgetEntry(TRosterComponent* entry) {
  if (selected_ == entry) selected_ = nullptr;
  if (hot_ == entry) hot_ = nullptr;
  if (pressed_ == entry) pressed_ = nullptr;
  if (edit_item_ && edit_item_ == entry) {
    edit_item_ = nullptr;
    if (OnEditorHide) OnEditorHide();
  }
}

void TRoster::FreeItem(TRosterItem& item) {
  ForgetEntry(&item);
  // An animated removal already took the item out of the index in RemoveItem.
  if (!item.free_when_hidden_) IndexRemove(item);
  --item_count_;
  // The unique_ptr is erased here, so `item` must not be used after this line.
  std::erase_if(item.group_->items_, [&](const auto& p) { return p.get() == &item; });
}

void TRoster::RemoveItem(TRosterItem& item) {
  if (item.free_when_hidden_) return;  // already on its way out
  // Selected() flushes first, so the selection is current before it moves up off the item.
  if (Selected() == &item) SelectPrevious(true);
  if (selected_ == &item) selected_ = nullptr;
  // The item stays in its group while it shrinks but is gone from the index, so searches no longer
  // find it; AnimationStep frees it at height zero.
  if (Animate) {
    // Gone for every search at once; the line shrinks, then the item is freed.
    ForgetEntry(&item);
    IndexRemove(item);
    item.free_when_hidden_ = true;
    item.direction_ = -1;
    item.stamp_ = Now();
    item.fraction_ = item.full_height_ ? double(item.height_) / item.full_height_ : 0;
    StartAnimation();
    return;
  }
  FreeItem(item);
  Relayout();
  Invalidate(nullptr);
}

void TRoster::RemoveGroup(TGroup& group) {
  if (Selected() == &group) SelectPrevious(true);
  // A selection inside the group goes too, not only the group itself.
  if (selected_ == &group || (selected_ && GroupOf(selected_) == &group)) selected_ = nullptr;
  for (auto& item : group.items_) {
    ForgetEntry(item.get());
    // Index entries are dropped before the group's items are destroyed with it, so by_jid_ never
    // points to freed items.
    if (!item->free_when_hidden_) IndexRemove(*item);
    --item_count_;
  }
  ForgetEntry(&group);
  for (auto* list : {&groups_, &hidden_})
    std::erase_if(*list, [&](const auto& g) { return g.get() == &group; });
  Relayout();
  Invalidate(nullptr);
}

void TRoster::Clear() {
  // A running animation is told to stop at its next step rather than touch the cleared content.
  if (running_) abort_ = true;
  selected_ = hot_ = pressed_ = nullptr;
  if (edit_item_) {
    edit_item_ = nullptr;
    if (OnEditorHide) OnEditorHide();
  }
  groups_.clear();
  hidden_.clear();
  by_jid_.clear();
  item_count_ = 0;
  sort_pending_ = false;
  Relayout();
  Invalidate(nullptr);
}

const std::vector<std::unique_ptr<TGroup>>& TRoster::Groups() {
  Flush();
  return groups_;
}

const std::vector<std::unique_ptr<TGroup>>& TRoster::GroupsUnsorted() {
  // Only moves items between Online and Offline by status; no sorting and no layout.
  if (sort_pending_) MoveToStateGroups();
  return groups_;
}

// --- modes, visibility, order ------------------------------------------------------------

void TRoster::SwitchMode(bool grouped) {
  selected_ = nullptr;
  // To ungrouped: the user's groups are emptied into hidden_, keeping their expanded state for the
  // way back, and each item goes to Online or Offline by status at full height.
  if (!grouped) {
    grouped_ = false;
    auto online = std::make_unique<TGroup>(*this, "Online", "Online", false);
    auto offline = std::make_unique<TGroup>(*this, "Offline", "Offline", false);
    for (auto* g : {online.get(), offline.get()}) {
      g->expanded_ = true;
      g->fraction_ = 1;
    }
    for (auto& group : groups_) {
      for (auto& item : group->items_) {
        TGroup* to = item->status_ == kOfflineStatus ? offline.get() : online.get();
        item->group_ = to;
        item->height_ = item->full_height_;
        to->items_.push_back(std::move(item));
      }
      group->items_.clear();
      hidden_.push_back(std::move(group));
    }
    groups_.clear();
    groups_.push_back(std::move(online));
    groups_.push_back(std::move(offline));
    return;
  }
  // To grouped: each item returns to the hidden group named by its GroupName, and the hidden
  // groups become the list, replacing the Online/Offline pair.
  grouped_ = true;
  std::vector<std::unique_ptr<TGroup>> pair = std::move(groups_);
  groups_.clear();
  for (auto& group : pair) {
    // Walking backwards reverses the items' order, which the Sort() after the switch puts right.
    for (auto it = group->items_.rbegin(); it != group->items_.rend(); ++it) {
      auto& item = *it;
      auto home = std::find_if(hidden_.begin(), hidden_.end(),
                               [&](const auto& g) { return g->name_ == item->GroupName; });
      TGroup* to;
      if (home == hidden_.end()) {
        // Added while ungrouped to a group never created: make it rather than lose the item.
        hidden_.push_back(std::make_unique<TGroup>(*this, item->GroupName, item->GroupName, false));
        to = hidden_.back().get();
        to->expanded_ = true;
        to->fraction_ = 1;
      } else {
        to = home->get();
      }
      item->group_ = to;
      // An item coming home to a collapsed group gets no height.
      item->height_ = to->expanded_ ? item->full_height_ : 0;
      to->items_.push_back(std::move(item));
    }
    // The Online/Offline group is about to be destroyed, so no pointer may still name it.
    ForgetEntry(group.get());
  }
  pair.clear();
  groups_ = std::move(hidden_);
  hidden_.clear();
}

void TRoster::SetGrouped(bool value) {
  // Nothing to do when the mode matches and groups exist; on an empty roster the call still builds
  // the mode's groups.
  if (value == grouped_ && (!groups_.empty() || !hidden_.empty())) return;
  selected_ = nullptr;
  SwitchMode(value);
  // Visibility is applied without animation, so the switch shows its result at once.
  const bool animate = Animate;
  Animate = false;
  UpdateVisibility();
  SelectFirst();
  Animate = animate;
  Sort();
}

void TRoster::ApplyFilter() {
  // Without a filter callback each item keeps its Accepted value.
  if (!OnItemFilter) return;
  for (auto& group : groups_)
    for (auto& item : group->items_) {
      bool accept = true;
      OnItemFilter(*item, accept);
      item->Accepted = accept;
    }
  UpdateVisibility();
}

void TRoster::SetShowOffline(int level) {
  if (level == show_offline_) return;
  show_offline_ = level;
  // Showing or hiding offline contacts always animates, whatever Animate was before.
  Animate = true;
  UpdateVisibility();
  Animate = false;
}

void TRoster::UpdateVisibility() {
  for (auto& group : groups_)
    for (auto& item : group->items_) item->UpdateTarget();
  Relayout();
  if (Animate)
    StartAnimation();
  else
    Invalidate(nullptr);
}

void TRoster::Sort() {
  // Sort and Relayout only set flags, so they can be called many times per change; Flush does the
  // work once.
  sort_pending_ = true;
  layout_pending_ = true;
}

void TRoster::Relayout() {
  layout_pending_ = true;
}

void TRoster::Flush() {
  // DoRelayout reaches Flush again through ScrollToSelected; the guard turns that inner call into
  // a no-op.
  if (flushing_) return;
  flushing_ = true;
  // Sorting comes first because the layout's positions depend on the order.
  if (sort_pending_) {
    sort_pending_ = false;
    DoSort();
  }
  if (layout_pending_) {
    layout_pending_ = false;
    DoRelayout();
  }
  flushing_ = false;
}

void TRoster::DoSort() {
  const auto by_name = [](const auto& a, const auto& b) { return KeyLess(a->key_, b->key_); };
  if (grouped_) {
    std::stable_sort(groups_.begin(), groups_.end(), by_name);
    for (auto& group : groups_) {
      std::stable_sort(group->items_.begin(), group->items_.end(),
                       [](const auto& a, const auto& b) {
                         const bool oa = a->status_ == kOfflineStatus;
                         const bool ob = b->status_ == kOfflineStatus;
                         // Online items come before offline ones, then by name: with Alice offline
                         // and Bob online, Bob comes first.
                         return oa != ob ? ob : KeyLess(a->key_, b->key_);
                       });
    }
  } else if (groups_.size() == 2) {
    // The pair itself is never reordered, so Online stays above Offline.
    MoveToStateGroups();
    TGroup& online = *groups_[0];
    TGroup& offline = *groups_[1];
    for (auto* g : {&online, &offline})
      std::stable_sort(g->items_.begin(), g->items_.end(), by_name);
  }
  Invalidate(nullptr);
}

void TRoster::MoveToStateGroups() {
  if (grouped_ || groups_.size() != 2) return;
  TGroup& online = *groups_[0];
  TGroup& offline = *groups_[1];
  // Items leaving a group get their full height, since both groups of the pair are always
  // expanded.
  const auto move = [](TGroup& from, TGroup& to, bool want_offline) {
    auto& items = from.items_;
    for (auto it = items.begin(); it != items.end();) {
      if (((*it)->status_ == kOfflineStatus) == want_offline) {
        (*it)->group_ = &to;
        (*it)->height_ = (*it)->full_height_;
        to.items_.push_back(std::move(*it));
        it = items.erase(it);
      } else {
        ++it;
      }
    }
  };
  move(online, offline, true);
  move(offline, online, false);
}

void TRoster::DoRelayout() {
  // A selected item that no longer takes space hands the selection to what is above it.
  if (selected_ && !selected_->IsGroup()) {
    auto* item = static_cast<TRosterItem*>(selected_);
    if (!item->IsLaidOut()) {
      TGroup& g = item->Group();
      TRosterComponent* to = &g;
      // Walks up to the nearest item that still takes space, else to the group's header.
      for (int i = ItemIndex(*item) - 1; i >= 0; --i)
        if (g.items_[i]->IsLaidOut()) {
          to = g.items_[i].get();
          break;
        }
      selected_ = to;
    }
  }
  // Positions add up in content pixels: a 20-pixel header with two 18-pixel items puts the group
  // at 0, the items at 20 and 38, and span_end_ and the next group at 56. A collapsed group adds
  // only its header.
  int s = 0;
  for (auto& group : groups_) {
    group->y_ = s;
    s += group->height_;
    if (group->fraction_ > 0) {
      for (auto& item : group->items_) {
        if (!item->IsLaidOut()) continue;
        item->y_ = s;
        s += item->height_;
      }
    }
    group->span_end_ = s;
  }
  content_height_ = s;
  // Content that shrank must not leave the view scrolled past its end.
  const int max_pos = std::max(0, content_height_ - height_);
  if (scroll_pos_ > max_pos) scroll_pos_ = max_pos;
  // Its Flush is a no-op here, since flushing_ is still set.
  ScrollToSelected();
  if (OnScrollChange) OnScrollChange(content_height_, scroll_pos_);
  EditorFollow();
  Invalidate(nullptr);
}

// --- geometry ----------------------------------------------------------------------------

void TRoster::SetClientSize(int width, int height) {
  width_ = width;
  height_ = height;
  Relayout();
}

void TRoster::UpdateWidths() {
  // Hidden groups are resized too, so they fit when grouping brings them back.
  for (auto* list : {&groups_, &hidden_})
    for (auto& group : *list) {
      group->Width = width_;
      for (auto& item : group->items_) item->Width = width_;
    }
  Invalidate(nullptr);
}

void TRoster::SetHeights(int group_height, int item_height) {
  group_height_ = group_height;
  item_height_ = item_height;
  for (auto* list : {&groups_, &hidden_})
    for (auto& group : *list) {
      group->height_ = group_height;
      for (auto& item : group->items_) {
        const bool laid_out = item->IsLaidOut();
        item->full_height_ = item_height;
        // Items that took space jump to the new height without animation; hidden ones stay at 0.
        item->height_ = laid_out ? item_height : 0;
      }
    }
  Relayout();
  Invalidate(nullptr);
}

int TRoster::ContentHeight() {
  Flush();
  return content_height_;
}

void TRoster::ScrollCheck() {
  // Reports only changes; OnScroll receives the position and the largest scroll position, which is
  // negative when the content fits.
  if (content_height_ == reported_range_ && scroll_pos_ == reported_pos_) return;
  reported_range_ = content_height_;
  reported_pos_ = scroll_pos_;
  if (OnScroll) OnScroll(scroll_pos_, content_height_ - height_);
}

void TRoster::ScrollBy(int step) {
  // No clamping here: ScrollDown and ScrollUp compute a step that stays in range.
  scroll_pos_ += step;
  if (OnScrollChange) OnScrollChange(content_height_, scroll_pos_);
  EditorFollow();
  Invalidate(nullptr);
  ScrollCheck();
}

void TRoster::ScrollDown(int delta) {
  Flush();
  // Content that fits in the view never scrolls down.
  if (content_height_ < height_) return;
  // With content 500, view 200, position 250 and delta 100, the step is 50, stopping at the end.
  const int step = std::min(delta, content_height_ - height_ - scroll_pos_);
  if (step > 0) ScrollBy(step);
}

void TRoster::ScrollUp(int delta) {
  Flush();
  const int step = std::min(delta, scroll_pos_);
  if (step > 0) ScrollBy(-step);
}

void TRoster::ScrollTo(int pos) {
  Flush();
  if (pos > scroll_pos_)
    ScrollDown(pos - scroll_pos_);
  else if (pos < scroll_pos_)
    ScrollUp(scroll_pos_ - pos);
}

void TRoster::ScrollToSelected() {
  Flush();
  if (selected_) {
    // Scrolls by the least amount that brings the selection into view: a top at -30 scrolls up 30.
    const int top = selected_->y_ - scroll_pos_;
    const int bottom = top + selected_->height_;
    if (bottom > height_)
      ScrollDown(bottom - height_);
    else if (top < 0)
      ScrollUp(-top);
  }
  ScrollCheck();
}

TRosterComponent* TRoster::ComponentAt(int x, int y) {
  Flush();
  // Control y becomes content y by adding the scroll position.
  const int cy = y + scroll_pos_;
  for (auto& group : groups_) {
    if (cy < group->y_ || cy >= group->span_end_) continue;
    // A header hit needs x inside the header's width as well; gaps return null.
    if (x >= group->Left && x < group->Left + group->Width && cy < group->y_ + group->height_)
      return group.get();
    if (group->fraction_ <= 0) continue;
    for (auto& item : group->items_) {
      if (!item->IsLaidOut()) continue;
      if (x >= item->Left && x < item->Left + item->Width && cy >= item->y_ &&
          cy < item->y_ + item->height_)
        return item.get();
    }
  }
  return nullptr;
}

TGroup* TRoster::GroupAt(int y) {
  if (!grouped_) return nullptr;
  Flush();
  TGroup* found = nullptr;
  // The last group whose header starts at or above y, so a point over a group's items gives that
  // group, a point above the first header gives null, and ungrouped mode always gives null.
  for (auto& group : groups_)
    if (group->y_ - scroll_pos_ <= y) found = group.get();
  return found;
}

void TRoster::ForEachShown(int top, int bottom, const std::function<void(TRosterComponent&)>& fn) {
  Flush();
  // `top` and `bottom` are control coordinates; entries overlapping that band are visited in list
  // order.
  const int ctop = top + scroll_pos_, cbottom = bottom + scroll_pos_;
  for (auto& group : groups_) {
    if (group->span_end_ <= ctop || group->y_ >= cbottom) continue;
    if (group->y_ + group->height_ > ctop) fn(*group);
    if (group->fraction_ <= 0) continue;
    for (auto& item : group->items_) {
      if (!item->IsLaidOut()) continue;
      // Items are positioned in increasing y, so the first one below the band ends the group's
      // walk.
      if (item->y_ >= cbottom) break;
      if (item->y_ + item->height_ > ctop) fn(*item);
    }
  }
}

std::vector<TRosterComponent*> TRoster::ShownEntries() {
  // No Flush here: callers flush before reading positions.
  std::vector<TRosterComponent*> out;
  for (auto& group : groups_) {
    if (group->height_ != 0) out.push_back(group.get());
    if (group->fraction_ <= 0) continue;
    for (auto& item : group->items_)
      if (item->IsLaidOut()) out.push_back(item.get());
  }
  return out;
}

// --- selection ---------------------------------------------------------------------------

TRosterComponent* TRoster::Selected() {
  // Flushing may move the selection, as DoRelayout hands it off from an item that no longer takes
  // space.
  Flush();
  return selected_;
}

TGroup* TRoster::GroupOf(TRosterComponent* entry) const {
  if (!entry) return nullptr;
  return entry->IsGroup() ? static_cast<TGroup*>(entry)
                          : &static_cast<TRosterItem*>(entry)->Group();
}

void TRoster::Select(TRosterComponent* entry) {
  if (entry == selected_) return;
  // Both the old and the new selection are repainted.
  Invalidate(selected_);
  selected_ = entry;
  Invalidate(selected_);
}

void TRoster::SelectFirst() {
  Flush();
  Select(groups_.empty() ? nullptr : groups_.front().get());
  ScrollToSelected();
}

void TRoster::SelectLast() {
  Flush();
  if (groups_.empty()) return;
  TGroup& last = *groups_.back();
  if (last.items_.empty()) {
    Select(&last);
  } else {
    TRosterItem& item = *last.items_.back();
    Select(&item);
    // A last item that takes no space hands the selection back to the nearest shown entry above.
    if (!item.IsLaidOut()) SelectPrevious(false);
  }
  ScrollToSelected();
}

void TRoster::SelectNext() {
  Flush();
  if (!selected_) SelectFirst();
  if (!selected_) return;
  TGroup& g = *GroupOf(selected_);
  const int gi = GroupIndex(g);
  TRosterComponent* to = nullptr;
  size_t from = 0;
  if (!selected_->IsGroup()) from = ItemIndex(*static_cast<TRosterItem*>(selected_)) + 1;
  // From a collapsed or empty group's header, its items are skipped and the next group is sought.
  if (selected_->IsGroup() && !(g.expanded_ && !g.items_.empty())) from = g.items_.size();
  for (size_t i = from; i < g.items_.size() && g.fraction_ > 0; ++i) {
    TRosterItem& item = *g.items_[i];
    if (item.IsVisible() && item.IsLaidOut()) {
      to = &item;
      break;
    }
  }
  for (size_t i = gi + 1; !to && i < groups_.size(); ++i)
    if (groups_[i]->height_ >= 1) to = groups_[i].get();
  if (to) Select(to);
  ScrollToSelected();
}

void TRoster::SelectPrevious(bool fire_prev_focus) {
  Flush();
  if (!selected_) SelectFirst();
  if (!selected_) return;
  TGroup& g = *GroupOf(selected_);
  // An item of a group whose header has no height steps to that header first.
  if (!selected_->IsGroup() && g.height_ == 0) Select(&g);
  TRosterComponent* to = nullptr;
  if (selected_->IsGroup()) {
    const int gi = GroupIndex(g);
    if (gi <= 0) {
      // Up from the first group leaves the list: OnPrevFocus moves focus to the control above, if
      // asked for.
      if (fire_prev_focus && OnPrevFocus) OnPrevFocus();
      return;
    }
    TGroup* prev = nullptr;
    for (int i = gi - 1; i >= 0 && !prev; --i)
      if (groups_[i]->height_ >= 1) prev = groups_[i].get();
    if (!prev) return;
    to = prev;
    // Up from a header lands on the previous group's last shown item when it is expanded, else on
    // its header.
    if (prev->expanded_ && prev->fraction_ > 0) {
      for (auto it = prev->items_.rbegin(); it != prev->items_.rend(); ++it)
        if ((*it)->IsLaidOut()) {
          to = it->get();
          break;
        }
    }
  } else {
    to = &g;
    for (int i = ItemIndex(*static_cast<TRosterItem*>(selected_)) - 1; i >= 0; --i)
      if (g.items_[i]->IsLaidOut()) {
        to = g.items_[i].get();
        break;
      }
  }
  Select(to);
  ScrollToSelected();
}

// Down: the last shown entry ending within a screen (and 10 pixels) below the selection's
// top; up: the first one starting less than a screen above it.
void TRoster::Page(bool down) {
  Flush();
  if (!selected_) SelectFirst();
  if (!selected_) return;
  const int y0 = selected_->y_;
  TRosterComponent* to = nullptr;
  for (TRosterComponent* e : ShownEntries()) {
    // With a 200-pixel view and the selection at y 400, down takes the last entry ending before
    // 610, up the first one starting after 200.
    if (down && e->y_ + e->height_ < y0 + height_ + 10) to = e;
    if (!down && e->y_ > y0 - height_) {
      to = e;
      break;
    }
  }
  if (to) Select(to);
  ScrollToSelected();
}

void TRoster::PageDown() {
  Page(true);
}

void TRoster::PageUp() {
  Page(false);
}

// --- input -------------------------------------------------------------------------------

void TRoster::MouseDown(TMouseButton button, int x, int y) {
  TRosterComponent* hit = ComponentAt(x, y);
  pressed_ = hit;
  if (OnFocusWanted) OnFocusWanted();
  // A left click on the already selected header toggles the group; the first click only selects
  // it.
  if (button == TMouseButton::mbLeft && hit && hit == selected_ && hit->IsGroup()) {
    auto* g = static_cast<TGroup*>(hit);
    g->SetExpanded(!g->expanded_, true);
    return;
  }
  if (hit && hit != selected_) {
    Select(hit);
    ScrollToSelected();
  }
  if (!hit) return;
  // Items get every button; groups pass on the right button only.
  if (!hit->IsGroup()) {
    if (OnItemMouseDown) OnItemMouseDown(*static_cast<TRosterItem*>(hit), button, x, y);
  } else if (button == TMouseButton::mbRight && OnGroupMouseDown) {
    OnGroupMouseDown(*static_cast<TGroup*>(hit), button, x, y);
  }
}

void TRoster::MouseMove(int x, int y) {
  TRosterComponent* hit = ComponentAt(x, y);
  if (hit != hot_ && hot_ && !hot_->IsGroup()) {
    auto* old = static_cast<TRosterItem*>(hot_);
    if (old->HotArea != 0) {
      old->HotArea = 0;
      Invalidate(old);
    }
  }
  hot_ = hit;
  if (hit && !hit->IsGroup() && OnItemHotTrackQuery) {
    auto* item = static_cast<TRosterItem*>(hit);
    int ht = item->HotArea;
    // The item gets coordinates relative to itself: y 45 over an item at content y 40 with scroll
    // 10 gives 15.
    OnItemHotTrackQuery(*item, x - item->Left, y - (item->y_ - scroll_pos_), ht);
    if (ht != item->HotArea) {
      item->HotArea = ht;
      Invalidate(item);
    }
  }
  if (OnMouseMove) OnMouseMove(x, y);
}

void TRoster::MouseUp(TMouseButton button, int x, int y) {
  if (OnMouseUp) OnMouseUp(button, x, y);
}

void TRoster::MouseLeave() {
  for (auto& group : groups_)
    for (auto& item : group->items_)
      if (item->HotArea != 0) {
        item->HotArea = 0;
        Invalidate(item.get());
        break;
      }
  hot_ = nullptr;
}

void TRoster::Click() {
  // The clicked entry is the one under the last MouseDown, not under the pointer now.
  if (pressed_ && !pressed_->IsGroup() && OnItemClick)
    OnItemClick(*static_cast<TRosterItem*>(pressed_));
}

void TRoster::DblClick() {
  if (pressed_ && !pressed_->IsGroup() && OnItemDblClick)
    OnItemDblClick(*static_cast<TRosterItem*>(pressed_));
}

void TRoster::Wheel(int delta) {
  // Integer division by one wheel notch: only a delta of 120 or more selects upward; anything
  // smaller, including a partial positive delta, selects downward.
  if (delta / 120 > 0)
    SelectPrevious(false);
  else
    SelectNext();
}

bool TRoster::KeyDown(TRosterKey key) {
  TRosterComponent* sel = Selected();
  auto* item = sel && !sel->IsGroup() ? static_cast<TRosterItem*>(sel) : nullptr;
  // Returns true for every listed key, even when it changes nothing, and false for any other.
  switch (key) {
    case TRosterKey::Enter:
      if (item && OnItemDblClick) OnItemDblClick(*item);
      return true;
    case TRosterKey::PageUp:
      PageUp();
      return true;
    case TRosterKey::PageDown:
      PageDown();
      return true;
    case TRosterKey::End:
      SelectLast();
      return true;
    case TRosterKey::Home:
      SelectFirst();
      // A first group with no header height hands Home on to the next entry.
      if (selected_ && selected_->height_ == 0) SelectNext();
      return true;
    case TRosterKey::Left:
    case TRosterKey::Right:
      // Right expands and Left collapses the selected group, or the group of the selected item.
      if (TGroup* g = GroupOf(sel)) g->SetExpanded(key == TRosterKey::Right, true);
      return true;
    case TRosterKey::Up:
      SelectPrevious(true);
      return true;
    case TRosterKey::Down:
      SelectNext();
      return true;
    case TRosterKey::F2:
      if (item) BeginEdit(*item);
      return true;
  }
  return false;
}

// --- in-place editing --------------------------------------------------------------------

// The owner's area for the editor, cut to the item's height, in control coordinates.
TRect TRoster::EditArea(TRosterItem& item) {
  // Asks the owner for the editor area relative to the item; a zero area means the item cannot be
  // edited. With area {4,2,100,30}, item height 20, Left 0, y 60 and scroll 10, the bottom is cut
  // to 20 and the result is {4,52,100,70}.
  TRect area;
  OnItemEditQuery(item, area);
  if (area.IsZero()) return area;
  area.Bottom = std::min(area.Bottom, item.height_);
  const int top = item.y_ - scroll_pos_;
  return {area.Left + item.Left, area.Top + top, area.Right + item.Left, area.Bottom + top};
}

void TRoster::BeginEdit(TRosterItem& item) {
  if (!OnItemEditQuery) return;
  Flush();
  const TRect area = EditArea(item);
  if (area.IsZero()) return;
  edit_item_ = &item;
  edit_area_ = area;
  // The editor starts with the local rename, else the server's name.
  if (OnEditorShow) OnEditorShow(area, item.Rename.empty() ? item.raw_name_ : item.Rename);
}

void TRoster::EditorFollow() {
  // Called after every layout and scroll so the editor moves with its item; it is moved only when
  // its area changed.
  if (!edit_item_ || !OnItemEditQuery) return;
  const TRect area = EditArea(*edit_item_);
  if (area == edit_area_) return;
  edit_area_ = area;
  if (OnEditorMove) OnEditorMove(area);
}

void TRoster::ConfirmEdit(const std::string& text) {
  TRosterItem* item = edit_item_;
  if (!item) return;
  // Cleared before the handler runs, so a removal of the item inside it does not hide the editor a
  // second time.
  edit_item_ = nullptr;
  if (OnEditorHide) OnEditorHide();
  try {
    // The handler still sees the old Rename; an exception from it is dropped so the editor's state
    // and the focus are still restored.
    if (OnItemEdit) OnItemEdit(*item, text);
  } catch (const std::exception&) {
  }
  // The handler may have removed the item; only touch it if it is still listed.
  for (TRosterItem* still : Candidates(item->jid_))
    if (still == item) {
      item->Rename = text;
      Invalidate(item);
    }
  if (OnFocusWanted) OnFocusWanted();
}

void TRoster::CancelEdit() {
  if (!edit_item_) return;
  edit_item_ = nullptr;
  if (OnEditorHide) OnEditorHide();
  if (OnFocusWanted) OnFocusWanted();
}

// --- animation ---------------------------------------------------------------------------

void TRoster::StartAnimation() {
  // A request after Clear() revives the loop that Clear() was stopping.
  abort_ = false;
  // Requests while running only cancel a pending abort; the host keeps calling AnimationStep until
  // it returns false.
  if (running_) return;
  running_ = true;
  if (OnAnimationWanted) OnAnimationWanted();
}

bool TRoster::AnimationStep() {
  if (!running_) return false;
  if (abort_) {
    running_ = abort_ = false;
    Invalidate(nullptr);
    return false;
  }
  Flush();
  bool changed = false;
  // A selection that shrank to nothing moves up, or down when there is nothing above.
  if (selected_ && selected_->height_ == 0) {
    SelectPrevious(true);
    if (selected_ && selected_->height_ == 0) SelectNext();
  }
  const int64_t now = Now();
  for (auto& group : groups_) {
    auto& items = group->items_;
    for (size_t i = 0; i < items.size();) {
      // FreeItem erases the item from the vector, so i stays put to look at the one that moved
      // into its slot.
      if (items[i]->Step(now, changed))
        FreeItem(*items[i]);
      else
        ++i;
    }
    // Groups step after their items, so a group's fraction can overwrite the heights of items that
    // just settled.
    group->Step(now, changed);
  }
  if (changed) {
    Relayout();
    Flush();
    return true;
  }
  // Nothing moved: the loop ends; a later StartAnimation starts it again.
  running_ = abort_ = false;
  Invalidate(nullptr);
  return false;
}

void TRoster::Invalidate(const TRosterComponent* entry) {
  // A null entry asks for the whole control to be repainted.
  if (OnInvalidate) OnInvalidate(entry);
}

}  // namespace quillet::roster
