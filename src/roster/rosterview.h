// TRoster, TGroup, TRosterItem: the contact list's model and behaviour without pixels. The
// roster keeps groups and items ordered, decides which entries take space, animates changes
// on an injected clock, answers hit tests and mouse and keyboard input, and tells its owner
// (the widget in roster/ui/) what to repaint, where the in-place editor goes and when it
// wants animation ticks.
//
// Sorting and layout are done lazily: Sort() and Relayout() only mark the roster, and the
// work happens once in Flush(), which every read of order or position runs first. A burst of
// thousands of additions and presences therefore costs one sort and one layout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillet::roster {

class TRoster;
class TGroup;
class TRosterItem;

class ERosterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The picture shown for a contact; the widget layer keeps its image or movie in a subclass.
class TRosterPicture {
 public:
  virtual ~TRosterPicture() = default;
  // The hash it was made for, so the same picture arriving again is not decoded again.
  std::string Hash;
};

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool IsZero() const { return Left == 0 && Top == 0 && Right == 0 && Bottom == 0; }
  bool operator==(const TRect&) const = default;
};

enum class TMouseButton { mbLeft, mbRight, mbMiddle };
enum class TRosterKey { Enter, PageUp, PageDown, Home, End, Left, Right, Up, Down, F2 };

// Case-insensitive comparison key of a UTF-8 name: casefolded, then transformed by the
// user's collation when one is set, else code point order. Keys compare as plain strings.
std::wstring RosterSortKey(std::string_view name);

class TRosterComponent {
 public:
  virtual ~TRosterComponent() = default;
  TRosterComponent(const TRosterComponent&) = delete;
  TRosterComponent& operator=(const TRosterComponent&) = delete;

  virtual bool IsGroup() const = 0;
  TRoster& Roster() const { return *roster_; }

  int Left = 0;
  int Width = 0;
  // Relative to the visible area: the scroll position is already subtracted.
  int Top() const;
  int Height() const { return height_; }
  int Bottom() const { return Top() + height_; }

 protected:
  explicit TRosterComponent(TRoster& roster, int height) : height_(height), roster_(&roster) {}
  int height_;
  int y_ = 0;  // position in the content, set by the layout

 private:
  friend class TRoster;
  TRoster* roster_;
};

class TRosterItem : public TRosterComponent {
 public:
  // A new item takes no space until its first status update.
  TRosterItem(TRoster& roster, TGroup& group, std::string jid);
  bool IsGroup() const override { return false; }

  TGroup& Group() const { return *group_; }
  const std::string& Jid() const { return jid_; }
  const std::string& Resource() const { return resource_; }
  const std::string& DisplayName() const { return display_name_; }
  const std::string& RawName() const { return raw_name_; }
  void SetNames(std::string display_name, std::string raw_name);
  // The name the list is ordered by: the first non-empty of DisplayName, RawName, Jid.
  const std::string& SortName() const;
  int Status() const { return status_; }
  // Stores the status and updates whether the item is shown.
  void SetStatus(int value);
  int FullHeight() const { return full_height_; }
  void SetFullHeight(int value);
  bool IsVisible() const;
  bool IsLaidOut() const;
  // 1 growing, -1 shrinking, 0 idle.
  int Direction() const { return direction_; }
  bool Dying() const { return free_when_hidden_; }

  std::string GroupName;
  std::string Rename;
  std::string StatusText;
  int Subscription = 0;
  std::shared_ptr<TRosterPicture> Avatar;
  int HotArea = 0;
  bool Accepted = true;
  bool InGatewayGroup = false;

 private:
  friend class TRoster;
  friend class TGroup;
  void UpdateTarget();
  // One animation step; true when the item is to be freed.
  bool Step(int64_t now, bool& changed);
  void Refold();

  TGroup* group_;
  std::string jid_;
  std::string resource_;
  std::string display_name_;
  std::string raw_name_;
  std::wstring key_;  // sort key of SortName()
  int status_ = 0;
  int full_height_ = 21;
  int direction_ = 0;
  double fraction_ = 0;
  int64_t stamp_ = 0;
  bool free_when_hidden_ = false;
};

class TGroup : public TRosterComponent {
 public:
  static constexpr int kDefaultHeight = 21;

  TGroup(TRoster& roster, std::string name, std::string caption, bool gateway);
  bool IsGroup() const override { return true; }

  const std::string& Name() const { return name_; }
  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string caption);
  bool Expanded() const { return expanded_; }
  void SetExpanded(bool value, bool animate);
  double ExpandFraction() const { return fraction_; }
  void SetHeight(int value);
  // Items in list order.
  const std::vector<std::unique_ptr<TRosterItem>>& Items() const;
  int ItemCount() const { return static_cast<int>(items_.size()); }
  int VisibleCount() const;

  bool IsGateway = false;
  bool GatewayOnline = false;

 private:
  friend class TRoster;
  friend class TRosterItem;
  bool Step(int64_t now, bool& changed);

  std::string name_;
  std::string caption_;
  std::wstring key_;
  bool expanded_ = false;
  double fraction_ = 0;
  int64_t stamp_ = 0;
  int span_end_ = 0;  // content y below the group's last laid-out item
  std::vector<std::unique_ptr<TRosterItem>> items_;
};

class TRoster {
 public:
  using TClock = std::function<int64_t()>;
  static constexpr int kItemAnimationMs = 300;
  static constexpr int kGroupAnimationMs = 500;
  static constexpr int kOfflineStatus = 0;

  explicit TRoster(TClock clock);
  ~TRoster();
  TRoster(const TRoster&) = delete;
  TRoster& operator=(const TRoster&) = delete;

  // --- events -------------------------------------------------------------------------
  std::function<void(int range, int pos)> OnScrollChange;
  std::function<void(int vpos, int range)> OnScroll;
  std::function<void()> OnPrevFocus;
  std::function<void(TRosterItem&)> OnItemClick;
  std::function<void(TRosterItem&)> OnItemDblClick;
  std::function<void(TRosterItem&, TMouseButton, int x, int y)> OnItemMouseDown;
  std::function<void(TGroup&, TMouseButton, int x, int y)> OnGroupMouseDown;
  std::function<void(int x, int y)> OnMouseMove;
  std::function<void(TMouseButton, int x, int y)> OnMouseUp;
  std::function<void(TRosterItem&, bool& accept)> OnItemFilter;
  // X, Y relative to the item; `ht` comes preset with the item's HotArea.
  std::function<void(TRosterItem&, int x, int y, int& ht)> OnItemHotTrackQuery;
  std::function<void(TRosterItem&, TRect& area)> OnItemEditQuery;
  std::function<void(TRosterItem&, const std::string& text)> OnItemEdit;
  // For the widget: repaint one entry (null: everything), take focus, tick animations,
  // and place, move or hide the in-place editor (area in control coordinates).
  std::function<void(const TRosterComponent*)> OnInvalidate;
  std::function<void()> OnFocusWanted;
  std::function<void()> OnAnimationWanted;
  std::function<void(const TRect& area, const std::string& text)> OnEditorShow;
  std::function<void(const TRect& area)> OnEditorMove;
  std::function<void()> OnEditorHide;

  // --- content ------------------------------------------------------------------------
  TGroup& AddGroup(const std::string& name, const std::string& caption, bool gateway);
  TRosterItem& AddItem(const std::string& group_name, const std::string& jid,
                       const std::string& display_name, const std::string& raw_name);
  TRosterItem* SetItemResource(const std::string& jid, const std::string& resource,
                               const std::string& display_name, const std::string& raw_name);
  TRosterItem* RemoveResource(const std::string& jid, const std::string& resource);
  TRosterItem* FindItem(const std::string& jid, const std::string& resource);
  TRosterItem* FindItemExact(const std::string& jid, const std::string& resource);
  TRosterItem* FindItemByJid(const std::string& jid, bool without_resource);
  int FindItemsByJid(const std::string& jid, std::vector<TRosterItem*>& items);
  TGroup* FindGroup(const std::string& name) const;
  void RemoveItem(TRosterItem& item);
  void RemoveGroup(TGroup& group);
  void Clear();

  // Groups in list order; in online/offline mode the real groups wait in HiddenGroups().
  const std::vector<std::unique_ptr<TGroup>>& Groups();
  const std::vector<std::unique_ptr<TGroup>>& HiddenGroups() const { return hidden_; }
  // The shown groups with their members as they are now, in no particular order: a pending
  // sort and layout stay pending, so a burst of changes costs one sort, not one each.
  const std::vector<std::unique_ptr<TGroup>>& GroupsUnsorted();
  int ItemCount() const { return item_count_; }

  bool Grouped() const { return grouped_; }
  void SetGrouped(bool value);
  void ApplyFilter();
  int ShowOffline() const { return show_offline_; }
  void SetShowOffline(int level);
  void UpdateVisibility();
  void Sort();
  void Relayout();
  // Performs a pending sort and layout now.
  void Flush();
  bool Pending() const { return sort_pending_ || layout_pending_; }

  bool Animate = false;

  // --- geometry -----------------------------------------------------------------------
  void SetClientSize(int width, int height);
  int ClientWidth() const { return width_; }
  int ClientHeight() const { return height_; }
  void UpdateWidths();
  // Also the heights of entries made from then on.
  void SetHeights(int group_height, int item_height);
  int ContentHeight();
  int ScrollPos() {
    Flush();
    return scroll_pos_;
  }
  void ScrollDown(int delta);
  void ScrollUp(int delta);
  void ScrollTo(int pos);
  void ScrollToSelected();
  TRosterComponent* ComponentAt(int x, int y);
  TGroup* GroupAt(int y);
  // Laid-out entries that meet the rows [top, bottom) of the control, in paint order.
  void ForEachShown(int top, int bottom, const std::function<void(TRosterComponent&)>& fn);

  // --- selection ----------------------------------------------------------------------
  TRosterComponent* Selected();
  TRosterComponent* HotComponent() const { return hot_; }
  TRosterItem* EditItem() const { return edit_item_; }
  void SelectFirst();
  void SelectLast();
  void SelectNext();
  void SelectPrevious(bool fire_prev_focus);
  void PageDown();
  void PageUp();

  // --- input --------------------------------------------------------------------------
  void MouseDown(TMouseButton button, int x, int y);
  void MouseMove(int x, int y);
  void MouseUp(TMouseButton button, int x, int y);
  void MouseLeave();
  void Click();
  void DblClick();
  // Wheel steps select rather than scroll; always handled.
  void Wheel(int delta);
  // True when the key was one of the list's.
  bool KeyDown(TRosterKey key);

  // --- in-place editing ---------------------------------------------------------------
  void BeginEdit(TRosterItem& item);
  void ConfirmEdit(const std::string& text);
  void CancelEdit();

  // --- animation ----------------------------------------------------------------------
  void StartAnimation();
  // One pass of the animation loop; true while more passes are wanted.
  bool AnimationStep();
  bool Animating() const { return running_; }
  int64_t Now() const { return clock_(); }

  void Invalidate(const TRosterComponent* entry);

 private:
  friend class TRosterComponent;
  friend class TRosterItem;
  friend class TGroup;

  TRosterItem& AddItemTo(const std::string& group_name, const std::string& jid,
                         const std::string& display_name, const std::string& raw_name);
  TRosterItem& InsertItem(TGroup& group, const std::string& group_name, const std::string& jid,
                          const std::string& display_name, const std::string& raw_name);
  TGroup& MakeGroup(const std::string& name, const std::string& caption, bool gateway);
  void SwitchMode(bool grouped);
  void DoSort();
  // Online/offline mode: items go to the group of their state.
  void MoveToStateGroups();
  void DoRelayout();
  void ScrollCheck();
  void ScrollBy(int step);
  void Page(bool down);
  TRect EditArea(TRosterItem& item);
  void Select(TRosterComponent* entry);
  void ForgetEntry(TRosterComponent* entry);
  void FreeItem(TRosterItem& item);
  void IndexAdd(TRosterItem& item);
  void IndexRemove(TRosterItem& item);
  std::vector<TRosterItem*> Candidates(const std::string& jid);
  TGroup* GroupOf(TRosterComponent* entry) const;
  int GroupIndex(const TGroup& group) const;
  static int ItemIndex(const TRosterItem& item);
  void EditorFollow();
  std::vector<TRosterComponent*> ShownEntries();

  TClock clock_;
  std::vector<std::unique_ptr<TGroup>> groups_;
  std::vector<std::unique_ptr<TGroup>> hidden_;
  std::unordered_map<std::string, std::vector<TRosterItem*>> by_jid_;
  int item_count_ = 0;
  bool grouped_ = true;
  int show_offline_ = -1;
  TRosterComponent* selected_ = nullptr;
  TRosterComponent* hot_ = nullptr;
  TRosterComponent* pressed_ = nullptr;
  TRosterItem* edit_item_ = nullptr;
  TRect edit_area_;
  int width_ = 0;
  int height_ = 0;
  int group_height_ = TGroup::kDefaultHeight;
  int item_height_ = TGroup::kDefaultHeight;
  int content_height_ = 0;
  int scroll_pos_ = 0;
  int reported_range_ = -1;
  int reported_pos_ = 0;
  bool sort_pending_ = false;
  bool layout_pending_ = false;
  bool flushing_ = false;
  bool running_ = false;
  bool abort_ = false;
};

}  // namespace quillet::roster
