// The notification-area icon on Linux: a StatusNotifierItem with a
// com.canonical.dbusmenu menu, served on the session bus with sd-bus from
// the thread that calls Run.
//
// The item lives at /StatusNotifierItem under the name
// org.kde.StatusNotifierItem-<pid>-1 and registers with the
// org.kde.StatusNotifierWatcher, again whenever a watcher appears. Menu
// entry n has the dbusmenu id n + 1 (0 is the root). Other threads change
// only the model and wake the loop through an eventfd; the loop then sends
// the change signals. sd-bus objects are touched by the loop's thread only.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/linux/interrupt.h"
#include "sys/sys.h"
#include "sys/tray_model.h"

namespace quillora::sys {
namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the object exported in Export and the
// value ItemProperty returns must stay the same.
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
// Register uses this string twice, as the bus name to call and as the interface of the method.
// OnOwnerChanged compares it with the names that change hands.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// Pending changes, as bits of one atomic word.
constexpr unsigned kIconChanged = 1, kTooltipChanged = 2, kMenuChanged = 4;

// The model base holds the icon, the tooltip and the entries, and this class translates them to
// D-Bus. Model changes arrive through Changed, become bits in pending_ and leave as signals from
// Announce. Requests from the desktop go the other way: sd_bus_process in Loop calls the static
// callbacks, which read the model or pass clicks to it.
class LinuxTray : public ModelTray {
 public:
  explicit LinuxTray(std::function<void(const std::string&)> log) : log_(std::move(log)) {}
  ~LinuxTray() override {
    // The descriptor stays open after Run returns, so a late Changed still writes to a valid
    // eventfd. No other thread may call Changed once destruction has begun.
    if (wake_ >= 0) ::close(wake_);
  }

  void Run(std::function<void()> ready, std::function<void()> exit) override;

 protected:
  // Records the change first and wakes the loop second. In the opposite order the loop could wake,
  // find no bit set and go back to sleep with the change unsent. Bits are merged with an atomic
  // or, so two threads reporting different changes do not erase each other's.
  void Changed(Change what) override {
    switch (what) {
      case Change::kIcon: pending_ |= kIconChanged; break;
      case Change::kTooltip: pending_ |= kTooltipChanged; break;
      case Change::kMenu: pending_ |= kMenuChanged; break;
      // Quitting has no signal to send and so sets no bit, but it still reaches the write below.
      // That ends a poll without a timeout, after which the loop tests quitting() again.
      case Change::kQuit: break;
    }
    // Before Run creates the eventfd this is -1 and nothing is written. The bit stays in pending_,
    // and Announce picks it up after the loop's first poll if there is a bus.
    const int fd = wake_.load();
    if (fd >= 0) {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  }

 private:
  bool Export();
  void Register();
  void Announce();
  void Loop(int interrupt_fd);
  void SayOnce(const std::string& why);

  // sd-bus callbacks; userdata is the LinuxTray.
  static int ItemProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message*, void*, sd_bus_error*);
  static int MenuProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message*, void*, sd_bus_error*);
  static int Activate(sd_bus_message*, void*, sd_bus_error*);
  static int Ignore(sd_bus_message*, void*, sd_bus_error*);
  static int GetLayout(sd_bus_message*, void*, sd_bus_error*);
  static int GetGroupProperties(sd_bus_message*, void*, sd_bus_error*);
  static int GetProperty(sd_bus_message*, void*, sd_bus_error*);
  static int Event(sd_bus_message*, void*, sd_bus_error*);
  static int EventGroup(sd_bus_message*, void*, sd_bus_error*);
  static int AboutToShow(sd_bus_message*, void*, sd_bus_error*);
  static int AboutToShowGroup(sd_bus_message*, void*, sd_bus_error*);
  static int OnRegistered(sd_bus_message*, void*, sd_bus_error*);
  static int OnOwnerChanged(sd_bus_message*, void*, sd_bus_error*);

  int AppendEntry(sd_bus_message* m, int id, bool with_children);
  int AppendEntryProperties(sd_bus_message* m, int id);
  int AppendPixmaps(sd_bus_message* m);

  std::function<void(const std::string&)> log_;
  // Atomic because Run stores it on the loop's thread while Changed may load it on another. It is
  // -1 until Run, and stays -1 when eventfd fails.
  std::atomic<int> wake_{-1};
  // A set of the k...Changed bits. Repeated changes of one kind before the loop wakes collapse
  // into one signal, which is enough because receivers fetch the current value afterwards.
  std::atomic<unsigned> pending_{0};
  // Owned by the loop's thread:
  sd_bus* bus_ = nullptr;
  // The unique bus name, built in Export and sent to the watcher on each registration, so Export
  // must have run before Register.
  std::string name_;
  // The layout version returned by GetLayout and sent with LayoutUpdated. It needs no lock, since
  // both uses are on the loop's thread.
  uint32_t revision_ = 1;
  // Once set it is not cleared, so of several failures in a row only the first is logged.
  bool said_ = false;
};

// Reports why there is no icon without stopping the program. A failed registration, a failed
// export and a lost connection share the one message, and an empty log function is allowed.
void LinuxTray::SayOnce(const std::string& why) {
  if (said_) return;
  said_ = true;
  if (log_) log_("tray: " + why + "; running without the tray icon");
}

// ---- StatusNotifierItem ------------------------------------------------------

int LinuxTray::AppendPixmaps(sd_bus_message* m) {
  // Works on a local copy, so the sizes and bytes written below belong to the same icon even if
  // another thread sets a new one meanwhile.
  const TrayIcon icon = Icon();
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  for (const TrayPixmap& p : icon.pixmaps) {
    if (r < 0) break;
    // An image is sent only when its bytes match its size at four bytes per pixel: size 22 needs
    // 22 * 22 * 4 = 1936 bytes. A mismatched image is left out and the others still go. Widening
    // to size_t before multiplying keeps large sizes from overflowing int.
    if (p.size <= 0 || p.argb32.size() != static_cast<size_t>(p.size) * p.size * 4) continue;
    r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", p.size, p.size);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', p.argb32.data(), p.argb32.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  // Closed only when all went well. After an error the negative code goes back to sd-bus and the
  // half-built message is not completed.
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int LinuxTray::ItemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                            void* userdata, sd_bus_error*) {
  // One getter answers for the whole item interface. The type written for each name must match the
  // signature given for it in the kItem table, so the two have to be changed together.
  auto* self = static_cast<LinuxTray*>(userdata);
  const std::string p = property;
  if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(reply, "s", "quillora");
  if (p == "Title") return sd_bus_message_append(reply, "s", "Quillora for PC");
  if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
  // False tells the host that the item has an action of its own, so a left click arrives as
  // Activate instead of opening the menu.
  if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
  if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
  if (p == "IconPixmap") return self->AppendPixmaps(reply);
  if (p == "ToolTip") {
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "sa(iiay)ss", "", 0, self->Tooltip().c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  // Catches the overlay and attention pixmaps with an empty array. IconPixmap ends in the same
  // word and therefore has to be tested earlier.
  if (p.ends_with("Pixmap")) return sd_bus_message_append(reply, "a(iiay)", 0);
  return sd_bus_message_append(reply, "s", "");  // the *Name properties: no themed icons
}

int LinuxTray::Activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // The click position in the message is not read. The model's handler runs here on the loop's
  // thread, so the reply and all other bus traffic wait until it returns.
  static_cast<LinuxTray*>(userdata)->LeftClick();
  return sd_bus_reply_method_return(m, "");
}

// Serves ContextMenu, SecondaryActivate and Scroll. They still get an empty reply, so that callers
// don't see an unknown-method error.
int LinuxTray::Ignore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// ---- com.canonical.dbusmenu ----------------------------------------------------

int LinuxTray::MenuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                            void*, sd_bus_error*) {
  const std::string p = property;
  if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (p == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
  if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  return sd_bus_message_append(reply, "s", "normal");  // Status
}

// "_" marks an access key in dbusmenu labels; "__" is a plain underscore.
std::string MenuLabel(const std::string& title) {
  // Doubles each underscore: "save_as" becomes "save__as", which the menu shows as "save_as"
  // without making the "a" an access key.
  std::string out;
  for (char c : title) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The properties of entry `id` (0: the root) as a{sv}.
int LinuxTray::AppendEntryProperties(sd_bus_message* m, int id) {
  // Shared by GetLayout and GetGroupProperties, so both describe an entry alike. If the entry has
  // gone since the caller looked, the result is an empty dictionary, which keeps the message well
  // formed.
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  if (id == 0) {
    r = sd_bus_message_append(m, "{sv}", "children-display", "s", "submenu");
  } else if (std::optional<TrayEntry> e = Entry(id - 1)) {
    if (e->kind == TrayEntry::Kind::kSeparator) {
      r = sd_bus_message_append(m, "{sv}", "type", "s", "separator");
    } else {
      r = sd_bus_message_append(m, "{sv}{sv}", "label", "s", MenuLabel(e->title).c_str(), "enabled", "b", 1);
      // Only check entries carry the toggle properties; a plain entry that had them would be drawn
      // with room for a check mark.
      if (r >= 0 && e->kind == TrayEntry::Kind::kCheck) {
        r = sd_bus_message_append(m, "{sv}{sv}", "toggle-type", "s", "checkmark", "toggle-state", "i",
                                  e->checked ? 1 : 0);
      }
    }
    // Hidden entries are still sent, marked invisible. Leaving them out would break the rule that
    // the id is the index plus one.
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "visible", "b", e->hidden ? 0 : 1);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// (ia{sv}av): the entry and, for the root, its entries as variants.
int LinuxTray::AppendEntry(sd_bus_message* m, int id, bool with_children) {
  // Recurses one level at most: the root calls this for its entries with with_children false, and
  // an entry has no children here. An entry still needs its empty "av" array, because the
  // signature demands it.
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = AppendEntryProperties(m, id);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  if (r >= 0 && id == 0 && with_children) {
    // The count is taken once. With three entries the ids written are 1, 2 and 3; should the menu
    // shrink meanwhile, the missing ones get empty properties.
    const size_t n = Entries().size();
    for (size_t i = 0; i < n && r >= 0; ++i) {
      r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = AppendEntry(m, static_cast<int>(i) + 1, false);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  // Containers close from the inside out: first the array of children, then the structure itself.
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int LinuxTray::GetLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<LinuxTray*>(userdata);
  int32_t parent = 0, depth = 0;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r < 0) return r;
  // Every entry shows all its properties; the wanted names only narrow.
  if ((r = sd_bus_message_skip(m, "as")) < 0) return r;
  // The root is accepted without a lookup, as it is not an entry of the model. Any other id is
  // moved down by one, so parent 5 asks for Entry(4).
  if (parent != 0 && !self->Entry(parent - 1)) {
    return sd_bus_error_set(error, "com.canonical.dbusmenu.Error.UnknownId", "no such menu entry");
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "u", self->revision_);
  // By the dbusmenu convention depth -1 means all levels and 0 means the parent alone. With a
  // single level of entries, any nonzero depth gives the same answer.
  if (r >= 0) r = self->AppendEntry(reply, parent, depth != 0);
  // With no bus given, sd-bus sends on the connection the reply was made for. The send takes its
  // own reference, so ours is dropped next whether or not it worked; unref accepts null when the
  // reply was never created.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int LinuxTray::GetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<LinuxTray*>(userdata);
  const int32_t* ids = nullptr;
  size_t bytes = 0;
  int r = sd_bus_message_read_array(m, 'i', reinterpret_cast<const void**>(&ids), &bytes);
  if (r < 0) return r;
  // The array read gives a pointer into the message and a length in bytes, so 12 bytes are three
  // ids. They are copied because the list may have to be filled in below.
  std::vector<int> wanted(ids, ids + bytes / sizeof(int32_t));
  if (wanted.empty()) {
    // An empty request means everything: the bound is inclusive so as to cover the root as well,
    // giving 0, 1, 2 and 3 for three entries.
    for (size_t i = 0; i <= self->Entries().size(); ++i) wanted.push_back(static_cast<int>(i));
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (int id : wanted) {
    if (r < 0) break;
    // Unknown ids are left out of the answer without an error, so one stale id does not spoil the
    // reply for the rest.
    if (id != 0 && !self->Entry(id - 1)) continue;
    r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = self->AppendEntryProperties(reply, id);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int LinuxTray::GetProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<LinuxTray*>(userdata);
  int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  if (id != 0 && !self->Entry(id - 1)) {
    return sd_bus_error_set(error, "com.canonical.dbusmenu.Error.UnknownId", "no such menu entry");
  }
  std::optional<TrayEntry> e = id == 0 ? std::nullopt : self->Entry(id - 1);
  const std::string p = name;
  if (e && p == "label") return sd_bus_reply_method_return(m, "v", "s", MenuLabel(e->title).c_str());
  if (e && p == "visible") return sd_bus_reply_method_return(m, "v", "b", e->hidden ? 0 : 1);
  if (e && p == "toggle-state") return sd_bus_reply_method_return(m, "v", "i", e->checked ? 1 : 0);
  return sd_bus_error_set(error, "com.canonical.dbusmenu.Error.UnknownProperty", "no such property");
}

int LinuxTray::Event(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  // Hosts also report events such as hovering and opening, which need only the empty reply. A
  // click on id 3 becomes Click(2).
  if (std::string(event) == "clicked") static_cast<LinuxTray*>(userdata)->Click(id - 1);
  return sd_bus_reply_method_return(m, "");
}

int LinuxTray::EventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<LinuxTray*>(userdata);
  std::vector<int32_t> unknown;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  // Entering returns 0 at the end of the array, which ends the loop, and a negative code on a
  // malformed message, which is returned after it. Clicks take effect as they are read, in the
  // order sent.
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    int32_t id = 0;
    const char* event = nullptr;
    if ((r = sd_bus_message_read(m, "is", &id, &event)) < 0) return r;
    // The event's data and timestamp are not used but must be consumed, because sd-bus refuses to
    // leave a structure that still has unread fields.
    if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if (!self->Entry(id - 1)) {
      unknown.push_back(id);
    } else if (std::string(event) == "clicked") {
      self->Click(id - 1);
    }
  }
  if (r < 0) return r;
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  // The reply lists the ids that matched no entry. When all were known the vector is empty and a
  // zero-length array goes out.
  if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int LinuxTray::AboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "b", 0);  // the layout is always current
}

int LinuxTray::AboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
  // Two empty arrays: no entry needs an update before showing and no id is reported as unknown.
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

// ---- The loop ------------------------------------------------------------------

bool LinuxTray::Export() {
  // Static because sd-bus keeps a pointer to the table instead of copying it, so the table must
  // outlive the connection. The same holds for kMenu and for `this`, passed as userdata.
  static const sd_bus_vtable kItem[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Category", "s", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Id", "s", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Title", "s", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", ItemProperty, 0, 0),
      SD_BUS_PROPERTY("WindowId", "i", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconName", "s", ItemProperty, 0, 0),
      SD_BUS_PROPERTY("IconPixmap", "a(iiay)", ItemProperty, 0, 0),
      SD_BUS_PROPERTY("OverlayIconName", "s", ItemProperty, 0, 0),
      SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", ItemProperty, 0, 0),
      SD_BUS_PROPERTY("AttentionIconName", "s", ItemProperty, 0, 0),
      SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", ItemProperty, 0, 0),
      SD_BUS_PROPERTY("AttentionMovieName", "s", ItemProperty, 0, 0),
      SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", ItemProperty, 0, 0),
      SD_BUS_PROPERTY("ItemIsMenu", "b", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Menu", "o", ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("ContextMenu", "ii", "", Ignore, 0),
      SD_BUS_METHOD("Activate", "ii", "", Activate, 0),
      SD_BUS_METHOD("SecondaryActivate", "ii", "", Ignore, 0),
      SD_BUS_METHOD("Scroll", "is", "", Ignore, 0),
      SD_BUS_SIGNAL("NewTitle", "", 0),
      SD_BUS_SIGNAL("NewIcon", "", 0),
      SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
      SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
      SD_BUS_SIGNAL("NewToolTip", "", 0),
      SD_BUS_SIGNAL("NewStatus", "s", 0),
      SD_BUS_VTABLE_END,
  };
  static const sd_bus_vtable kMenu[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Version", "u", MenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("TextDirection", "s", MenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", MenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconThemePath", "as", MenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", GetLayout, 0),
      SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", GetGroupProperties, 0),
      SD_BUS_METHOD("GetProperty", "is", "v", GetProperty, 0),
      SD_BUS_METHOD("Event", "isvu", "", Event, 0),
      SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", EventGroup, 0),
      SD_BUS_METHOD("AboutToShow", "i", "b", AboutToShow, 0),
      SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", AboutToShowGroup, 0),
      SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
      SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
      SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
      SD_BUS_VTABLE_END,
  };
  // The process id keeps the names of two running instances apart; process 4321 asks for
  // org.kde.StatusNotifierItem-4321-1.
  name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // The steps stop at the first failure. Both objects are added before the name is requested, so
  // whoever sees the name can already query them. The owner match is in place before Run calls
  // Register, so a watcher starting in between is not missed. Null slots tie these registrations
  // to the life of the bus connection.
  return sd_bus_add_object_vtable(bus_, nullptr, kItemPath, kItemInterface, kItem, this) >= 0 &&
         sd_bus_add_object_vtable(bus_, nullptr, kMenuPath, kMenuInterface, kMenu, this) >= 0 &&
         sd_bus_request_name(bus_, name_.c_str(), 0) >= 0 &&
         sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameOwnerChanged", OnOwnerChanged, this) >= 0;
}

int LinuxTray::OnRegistered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<LinuxTray*>(userdata);
  // A missing watcher shows up here as an error reply, since the call itself was only queued. The
  // match on owner changes stays active, so a watcher that starts later is still registered with.
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  if (error != nullptr) {
    self->SayOnce(std::string("no StatusNotifierWatcher on the session bus (") +
                  (error->message != nullptr ? error->message : error->name) + ")");
  }
  return 0;
}

// A watcher that (re)appears has forgotten us: register again.
int LinuxTray::OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // The match delivers owner changes for all names on the bus, so the name is filtered here. An
  // empty new owner means the watcher has just left, and there is nobody to register with.
  if (std::string(name) == kWatcherName && new_owner[0] != '\0') static_cast<LinuxTray*>(userdata)->Register();
  return 0;
}

void LinuxTray::Register() {
  // Asynchronous, so the loop remains free to answer the property reads a watcher or host may make
  // on learning of the item. The outcome reaches OnRegistered through sd_bus_process.
  const int r = sd_bus_call_method_async(bus_, nullptr, kWatcherName, kWatcherPath, kWatcherName,
                                         "RegisterStatusNotifierItem", OnRegistered, this, "s", name_.c_str());
  if (r < 0) SayOnce("the StatusNotifierWatcher cannot be called");
}

// Sends the signals for what changed since the last time.
void LinuxTray::Announce() {
  // Takes and clears all bits in one step. A change made after it sets its bit anew and is sent on
  // the next round. A value of 5, for example, means icon and menu: NewIcon and LayoutUpdated go
  // out, NewToolTip does not.
  const unsigned changed = pending_.exchange(0);
  if (changed & kIconChanged) sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewIcon", "");
  if (changed & kTooltipChanged) sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", "");
  if (changed & kMenuChanged) {
    // Raised before the signal, so that the number announced is the one GetLayout will return; the
    // first change announces 2. The 0 after it names the root, meaning the whole menu is to be
    // fetched again.
    ++revision_;
    sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
  }
}

// Serves the bus (when there is one) until Quit or an interrupt.
void LinuxTray::Loop(int interrupt_fd) {
  while (!quitting()) {
    if (bus_ != nullptr) {
      int r;
      // Runs until nothing is left to process. sd-bus may hold messages it has already read from
      // the socket, and poll would not report those.
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) {
        // The bus went away (the session ended): keep running without it.
        SayOnce("the session bus connection ended");
        // The call returns null, which clears bus_. From then on the loop waits only for wake-ups
        // and interrupts, so Quit keeps working.
        bus_ = sd_bus_flush_close_unref(bus_);
        continue;
      }
    }
    // The third slot is for the bus. poll ignores negative descriptors, so it stays idle while
    // there is no connection.
    pollfd fds[3] = {{wake_.load(), POLLIN, 0}, {interrupt_fd, POLLIN, 0}, {-1, 0, 0}};
    int timeout_ms = -1;
    if (bus_ != nullptr) {
      fds[2].fd = sd_bus_get_fd(bus_);
      // Asked anew each round, because sd-bus wants POLLOUT only while it has unsent output.
      fds[2].events = static_cast<short>(sd_bus_get_events(bus_));
      uint64_t until = 0;
      // The deadline is an absolute time in microseconds on the monotonic clock, with UINT64_MAX
      // for none. It covers things such as the reply timeout of the registration call.
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        // Rounds up to whole milliseconds, as rounding down would wake too early and spin: 1500
        // microseconds left give (1500 + 999) / 1000 = 2. A deadline already past gives 0, which
        // also avoids unsigned wrap-around. The cap of 60000 keeps the value within int; waking
        // early only costs another round.
        timeout_ms = until <= now_us ? 0 : static_cast<int>(std::min<uint64_t>((until - now_us + 999) / 1000, 60000));
      }
    }
    // An interrupted poll is harmless, and the round goes on with no events. Any other failure
    // ends the loop, and Run then cleans up as after Quit.
    if (::poll(fds, 3, timeout_ms) < 0 && errno != EINTR) break;
    // Reading resets the counter, so many writes count as one wake-up. It must come before
    // Announce: read afterwards, it could swallow the wake-up of a change whose bit Announce had
    // not yet seen.
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!::read(fds[0].fd, &count, sizeof count);
    }
    if (fds[1].revents & POLLIN) Quit();
    if (bus_ != nullptr) Announce();
  }
}

void LinuxTray::Run(std::function<void()> ready, std::function<void()> exit) {
  // Created before the ready callback is handed over, so that changes made from there can wake the
  // loop. Nonblocking mode keeps a write in Changed from stalling its caller.
  wake_.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int interrupt_fd = WatchInterrupt();
  int r = sd_bus_open_user(&bus_);
  if (r < 0) {
    // Failures of the bus are not fatal. With bus_ null the loop below still runs, so the program
    // stays up until Quit or an interrupt.
    bus_ = nullptr;
    SayOnce(std::string("no session bus (") + std::strerror(-r) + ")");
  } else if (!Export()) {
    SayOnce("the tray icon could not be put on the session bus");
    bus_ = sd_bus_flush_close_unref(bus_);
  } else {
    Register();
  }
  // Comes after the bus setup, when the item is either registered for or given up, and before
  // Loop, which blocks this thread.
  StartReady(std::move(ready));
  Loop(interrupt_fd);
  if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);  // the item leaves the bus with its name
  // Pairs with WatchInterrupt above and has to wait until Loop no longer polls that descriptor.
  // FinishRun is last, when the bus connection is already closed.
  UnwatchInterrupt();
  FinishRun(exit);
}

}  // namespace

std::string AutoStartItemTitle() { return "Start at login"; }

// Only builds the object; nothing appears on the bus until Run is called. The log function may be
// empty.
std::unique_ptr<Tray> NewTray(std::function<void(const std::string& line)> log) {
  return std::make_unique<LinuxTray>(std::move(log));
}

}  // namespace quillora::sys
