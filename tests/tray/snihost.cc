// A StatusNotifierWatcher and tray host for the process tests, on the
// session bus named by DBUS_SESSION_BUS_ADDRESS.
//
//   snihost watch               owns org.kde.StatusNotifierWatcher; prints
//                               "registered SERVICE" for each item that
//                               registers; runs until killed
//   snihost layout SERVICE      the menu (GetLayout): one line per entry,
//                               "ID<TAB>label-or-separator<TAB>toggle-state<TAB>visible"
//   snihost click SERVICE ID    the menu entry's "clicked" event
//   snihost activate SERVICE    the icon's primary click (Activate)
//   snihost tooltip SERVICE     the tooltip's title
//   snihost icon SERVICE        "sizes S1,S2,... red N": the pixmaps' sizes and
//                               the red pixels of the largest
//
// Exit code 0 on success; 1 with the D-Bus error on standard error.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Each run opens one bus connection and does one command: it either serves the watcher object
// until a bus error, or makes a single call or property read on an item and prints the decoded
// answer. The replies are nested D-Bus containers read strictly in signature order, with a running
// result code that stops further reads once it goes negative. Errors end in one helper that prints
// them and yields exit code 1.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";

// Prefers the message sent by the peer and falls back to the errno text; r is a negative errno,
// hence the sign flip. It returns 1 so that callers can return its result directly as the exit
// code.
int Fail(const char* what, int r, const sd_bus_error* e = nullptr) {
  std::fprintf(stderr, "snihost: %s: %s\n", what,
               e != nullptr && e->message != nullptr ? e->message : std::strerror(-r));
  return 1;
}

// Serves both register methods in the table, so a registering host prints the same line as an
// item. The flush lets a reader on a pipe see the line at once, and the empty reply completes the
// caller's method call.
int Register(sd_bus_message* m, void*, sd_bus_error*) {
  const char* service = nullptr;
  if (sd_bus_message_read(m, "s", &service) < 0) return -EINVAL;
  std::printf("registered %s\n", service);
  std::fflush(stdout);
  return sd_bus_reply_method_return(m, "");
}

// One getter for the three properties, told apart by name. Each value must match the signature in
// the table; the last line covers RegisteredStatusNotifierItems with an array of zero strings, as
// registrations are printed but not stored.
int Property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
             sd_bus_error*) {
  if (std::strcmp(property, "ProtocolVersion") == 0) return sd_bus_message_append(reply, "i", 0);
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return sd_bus_message_append(reply, "b", 1);
  return sd_bus_message_append(reply, "as", 0);
}

const sd_bus_vtable kWatcher[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", Register, 0),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", Register, 0),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", Property, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", Property, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", Property, 0, 0),
    SD_BUS_VTABLE_END,
};

int Watch(sd_bus* bus) {
  int r = sd_bus_add_object_vtable(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   kWatcher, nullptr);
  if (r < 0) return Fail("export", r);
  // The object is exported before the name is taken, so a client that sees the name appear finds
  // the methods in place. With flags 0 the request fails if another connection already owns the
  // name.
  if ((r = sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0)) < 0) return Fail("name", r);
  std::printf("watching\n");
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return Fail("process", r);
    // Zero from sd_bus_process means nothing is left to handle, and only then does the loop block,
    // without a timeout. A positive result goes straight round again, since more messages may
    // already be queued.
    if (r == 0 && (r = sd_bus_wait(bus, UINT64_MAX)) < 0) return Fail("wait", r);
  }
}

// Reads one a{sv} of menu properties into label, type, toggle-state and visible.
int ReadProperties(sd_bus_message* m, std::string* label, int* toggle, int* visible) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // Entering returns 0 at the end of the array, which ends the loop, and a negative value on
  // error. An output is written only if its key occurs, so the caller must set the defaults first.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const std::string k = key;
    const char* s = nullptr;
    int i = 0;
    if (k == "label") {
      r = sd_bus_message_read(m, "v", "s", &s);
      *label = s;
    } else if (k == "type") {
      r = sd_bus_message_read(m, "v", "s", &s);
      if (std::string(s) == "separator") *label = "-";
    } else if (k == "toggle-state") {
      r = sd_bus_message_read(m, "v", "i", &i);
      *toggle = i;
    } else if (k == "visible") {
      r = sd_bus_message_read(m, "v", "b", &i);
      *visible = i;
    } else {
      // An unread value would leave the read position inside the entry, and leaving the container
      // below would fail.
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int Layout(sd_bus* bus, const char* service) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Asks for the tree under the root, id 0, with no depth limit (-1); the last 0 is the length of
  // an empty list of property names, which requests all of them.
  int r = sd_bus_call_method(bus, service, kMenuPath, kMenuInterface, "GetLayout", &e, &reply, "iias", 0, -1, 0);
  if (r < 0) return Fail("GetLayout", r, &e);
  uint32_t revision = 0;
  int32_t id = 0;
  std::string label;
  int toggle = -1, visible = 1;
  r = sd_bus_message_read(reply, "u", &revision);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_read(reply, "i", &id);
  // The root's own properties are read only to move on to its children; the values are overwritten
  // below.
  if (r >= 0) r = ReadProperties(reply, &label, &toggle, &visible);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "v");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)")) > 0) {
    // Entries may omit properties, so the defaults are restored each time; otherwise an entry
    // would inherit the previous one's state. An entry 3 that gives only the label "Quit" prints
    // 3, Quit, -1 and 1.
    label.clear();
    toggle = -1;
    visible = 1;
    r = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_read(reply, "i", &id);
    if (r >= 0) r = ReadProperties(reply, &label, &toggle, &visible);
    // Nested submenus are passed over, so only the top level is printed. The two exits that follow
    // leave the struct and then the variant around it.
    if (r >= 0) r = sd_bus_message_skip(reply, "av");
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    if (r >= 0) std::printf("%d\t%s\t%d\t%d\n", id, label.c_str(), toggle, visible);
  }
  sd_bus_message_unref(reply);
  if (r < 0) return Fail("layout reply", r);
  return 0;
}

int Call(sd_bus* bus, const char* service, const char* path, const char* interface, const char* method,
         const char* types, int id) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r;
  if (std::strcmp(method, "Event") == 0) {
    // The variant argument takes its own type string, "i", before its value 0; the final 0u is the
    // timestamp.
    r = sd_bus_call_method(bus, service, path, interface, method, &e, nullptr, types, id, "clicked", "i", 0, 0u);
  } else {
    // Here id is unused: the two zeros are the x and y that Activate takes.
    r = sd_bus_call_method(bus, service, path, interface, method, &e, nullptr, types, 0, 0);
  }
  if (r < 0) return Fail(method, r, &e);
  return 0;
}

int Tooltip(sd_bus* bus, const char* service) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus, service, kItemPath, kItemInterface, "ToolTip", &e, &reply, "(sa(iiay)ss)");
  if (r < 0) return Fail("ToolTip", r, &e);
  const char *name = nullptr, *title = nullptr, *text = nullptr;
  r = sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_read(reply, "s", &name);
  if (r >= 0) r = sd_bus_message_skip(reply, "a(iiay)");
  if (r >= 0) r = sd_bus_message_read(reply, "ss", &title, &text);
  // The strings point into the reply's memory, so the title is printed before the reply is
  // released.
  if (r >= 0) std::printf("%s\n", title);
  sd_bus_message_unref(reply);
  return r < 0 ? Fail("ToolTip reply", r) : 0;
}

int Icon(sd_bus* bus, const char* service) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus, service, kItemPath, kItemInterface, "IconPixmap", &e, &reply, "a(iiay)");
  if (r < 0) return Fail("IconPixmap", r, &e);
  std::string sizes;
  int red = 0;
  r = sd_bus_message_enter_container(reply, 'a', "(iiay)");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'r', "iiay")) > 0) {
    int32_t w = 0, h = 0;
    const uint8_t* px = nullptr;
    size_t n = 0;
    r = sd_bus_message_read(reply, "ii", &w, &h);
    if (r >= 0) r = sd_bus_message_read_array(reply, 'y', reinterpret_cast<const void**>(&px), &n);
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    // Four bytes per pixel are required, so a 16 by 16 pixmap must hold exactly 1024; this keeps
    // the loop below on whole pixels.
    if (r < 0 || n != static_cast<size_t>(w) * h * 4) return Fail("pixmap", r < 0 ? r : -EBADMSG);
    sizes += (sizes.empty() ? "" : ",") + std::to_string(w);
    red = 0;  // the largest comes last
    for (size_t i = 0; i < n; i += 4) {
      // The bytes are alpha, red, green, blue. 255, 238, 43, 36 counts as red, while opaque white
      // fails on its green value.
      if (px[i] > 128 && px[i + 1] > 150 && px[i + 2] < 100 && px[i + 3] < 100) ++red;
    }
  }
  sd_bus_message_unref(reply);
  if (r < 0) return Fail("IconPixmap reply", r);
  std::printf("sizes %s red %d\n", sizes.c_str(), red);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage", -EINVAL);
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return Fail("session bus", r);
  const std::string cmd = argv[1];
  if (cmd == "watch") return Watch(bus);
  // The watch command is handled above this check because it needs no service name.
  if (argc < 3) return Fail("usage", -EINVAL);
  const char* service = argv[2];
  if (cmd == "layout") return Layout(bus, service);
  // A click without exactly one id matches no later command and ends as a usage error.
  if (cmd == "click" && argc == 4) {
    return Call(bus, service, kMenuPath, kMenuInterface, "Event", "isvu", std::atoi(argv[3]));
  }
  if (cmd == "activate") return Call(bus, service, kItemPath, kItemInterface, "Activate", "ii", 0);
  if (cmd == "tooltip") return Tooltip(bus, service);
  if (cmd == "icon") return Icon(bus, service);
  return Fail("usage", -EINVAL);
}
