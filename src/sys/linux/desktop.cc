// Desktop services on Linux: an XDG autostart entry, zenity dialogs, the
// focused X11 window's title and the user's browser.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/random.h"
#include "base/strings.h"
#include "sys/child_process.h"
#include "sys/linux/spawn.h"
#include "sys/linux/utf8_text.h"
#include "sys/linux/x_display.h"
#include "sys/linux/write_all.h"
#include "sys/sys.h"

// Xlib defines Status as a macro; ours is quillora::Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

extern char** environ;

namespace quillora::sys {
namespace {

// ---- Autostart entry ---------------------------------------------------

constexpr char kAutostartFile[] = "quillora.desktop";
// An entry is a few hundred bytes; anything far larger is not ours.
constexpr off_t kMaxEntrySize = 64 * 1024;

std::string AutostartDir() {
  const std::string config = UserConfigDir();
  return config.empty() ? "" : JoinPath(config, "autostart");
}

std::string AutostartPath() {
  const std::string dir = AutostartDir();
  return dir.empty() ? "" : JoinPath(dir, kAutostartFile);
}

// One argument as the Exec key reads it: double-quoted with the characters
// that stay special inside quotes escaped, then "%" doubled so no field
// code is seen, then the backslash escape that every string value gets.
std::string ExecArgument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '%') {
      value += "%%";
    } else if (c == '\\') {
      value += "\\\\";
    } else {
      value += c;
    }
  }
  return value;
}

bool HasControlCharacter(const std::string& s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

Result<std::string> DesktopEntry(const std::string& exe_path) {
  // A relative Exec program would be looked up in PATH, and string values
  // may hold no control characters.
  if (exe_path.empty() || exe_path[0] != '/') {
    return Status::Error("autostart: the program path is not absolute: " + exe_path);
  }
  if (HasControlCharacter(exe_path)) {
    return Status::Error("autostart: the program path holds a control character");
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillora for PC\n"
         "Comment=Types phone barcode scans into the focused window\n"
         "Exec=" + ExecArgument(exe_path) + " --background\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// The blanks around a desktop entry's lines, keys and values.
bool IsEntryBlank(char32_t c) { return c == ' ' || c == '\t' || c == '\r'; }

// Whether the [Desktop Entry] group of `content` has a non-empty Exec key.
bool HasExec(const std::string& content) {
  bool in_entry_group = false;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    const std::string line(Trim(std::string_view(content).substr(pos, end - pos), IsEntryBlank));
    pos = end + 1;
    if (!line.empty() && line[0] == '[') {
      in_entry_group = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_entry_group || eq == std::string::npos) continue;
    if (Trim(std::string_view(line).substr(0, eq), IsEntryBlank) == "Exec" &&
        !Trim(std::string_view(line).substr(eq + 1), IsEntryBlank).empty()) {
      return true;
    }
  }
  return false;
}

// ---- Child processes ---------------------------------------------------

// The executable file `name` names: itself when it holds a slash, else the
// first match in PATH. Empty when there is none.
std::string FindProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return name;
  std::string path = Getenv("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    // An empty entry means the working folder.
    const std::string dir = end == pos ? "." : path.substr(pos, end - pos);
    const std::string candidate = JoinPath(dir, name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    pos = end + 1;
  }
  return "";
}

// Runs `args` (args[0] is the program's path) with its standard streams on
// /dev/null and waits for it. The exit code, or nothing when it could not
// be started or did not exit normally.
std::optional<int> RunAndWait(std::vector<std::string> args, BoxCloser* closer = nullptr) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  internal::InitSpawnAttr(&attr, 0);
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv = internal::Argv(args);
  pid_t pid;
  const int err = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::nullopt;

  if (closer != nullptr) {
    if (!closer->WhileOpen([pid] { ::kill(pid, SIGTERM); })) ::kill(pid, SIGTERM);
    // Waits without reaping, so that the id stays this child's until
    // Ended has made sure that no Close can signal it any more.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    closer->Ended();
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// ---- X11 ---------------------------------------------------------------

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A window may vanish between two of our requests, and the server may go
// away: neither may end the process.
DisplayPtr OpenDisplay() { return DisplayPtr(OpenXDisplay(nullptr)); }

struct Property {
  std::unique_ptr<unsigned char, XFreer> data;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
};

// At most 1024 bytes of a title: 255 UTF-16 code units never take more
// than 765 UTF-8 bytes, so this always covers the part that is kept.
constexpr long kMaxTitleLongs = 256;

std::optional<Property> ReadProperty(Display* d, Window w, Atom name, Atom type, long max_longs) {
  if (name == None) return std::nullopt;
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, max_longs, False, type, &p.type, &p.format, &p.items, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  p.data.reset(data);
  if (p.type == None || p.data == nullptr) return std::nullopt;
  return p;
}

Window ActiveWindow(Display* d, Window root) {
  const auto p = ReadProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", True), XA_WINDOW, 1);
  if (!p || p->format != 32 || p->items < 1) return None;
  // Format 32 items arrive as longs.
  return static_cast<Window>(reinterpret_cast<const unsigned long*>(p->data.get())[0]);
}

// The top-level window (a child of the root) holding the input focus.
Window FocusTopLevel(Display* d, Window root) {
  Window w = None;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  // Window trees are shallow; the bound only guards against a broken server.
  for (int depth = 0; depth < 64; ++depth) {
    if (w == None || w == PointerRoot || w == root) return None;
    Window tree_root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &tree_root, &parent, &children, &count)) return None;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == None) return w;
    w = parent;
  }
  return None;
}

std::string WmName(Display* d, Window w) {
  const auto p = ReadProperty(d, w, XA_WM_NAME, AnyPropertyType, kMaxTitleLongs);
  if (!p || p->format != 8) return "";
  const std::string_view bytes(reinterpret_cast<const char*>(p->data.get()), p->items);
  if (p->type == XA_STRING) return Latin1ToUtf8(bytes);
  if (p->type == XInternAtom(d, "UTF8_STRING", True)) return std::string(bytes);
  // COMPOUND_TEXT and other encodings: let Xlib convert.
  XTextProperty text{p->data.get(), p->type, p->format, p->items};
  char** list = nullptr;
  int count = 0;
  std::string out;
  if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && list != nullptr) {
    if (count > 0 && list[0] != nullptr) out = list[0];
    XFreeStringList(list);
  }
  return out;
}

std::string WindowTitle(Display* d, Window w) {
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", True);
  if (utf8 != None) {
    const auto p = ReadProperty(d, w, XInternAtom(d, "_NET_WM_NAME", True), utf8, kMaxTitleLongs);
    if (p && p->format == 8 && p->items > 0) {
      return std::string(reinterpret_cast<const char*>(p->data.get()), p->items);
    }
  }
  return WmName(d, w);
}

// ---- Dialogs -----------------------------------------------------------

// Whether a graphical session answers: a Wayland socket that exists or an
// X display that accepts us. Without this check a dead display would make
// zenity exit with 1, the code of an answered "No".
bool SessionReachable() {
  const std::string wayland = Getenv("WAYLAND_DISPLAY");
  if (!wayland.empty()) {
    const std::string runtime = Getenv("XDG_RUNTIME_DIR");
    const std::string socket = wayland[0] == '/' ? wayland : (runtime.empty() ? "" : JoinPath(runtime, wayland));
    struct stat st;
    if (!socket.empty() && ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return OpenDisplay() != nullptr;
}

// zenity's exit code, or nothing when no dialog could be shown.
std::optional<int> RunZenity(std::vector<std::string> args, BoxCloser* closer = nullptr) {
  if (closer != nullptr && closer->Closed()) return std::nullopt;
  const std::string zenity = FindProgram("zenity");
  if (zenity.empty() || !SessionReachable()) return std::nullopt;
  args.insert(args.begin(), zenity);
  return RunAndWait(std::move(args), closer);
}

// ---- Browser -----------------------------------------------------------

// The command for `url`: the first entry of $BROWSER split at blanks, with
// "%s" standing for the URL or the URL appended; else xdg-open.
std::vector<std::string> BrowserCommand(const std::string& url) {
  const std::string browser = Getenv("BROWSER");
  const std::string first = browser.substr(0, browser.find(':'));
  std::vector<std::string> words;
  size_t pos = 0;
  while ((pos = first.find_first_not_of(" \t", pos)) != std::string::npos) {
    const size_t end = first.find_first_of(" \t", pos);
    words.push_back(first.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end;
  }
  if (words.empty()) return {"xdg-open", url};
  bool placed = false;
  for (std::string& w : words) {
    for (size_t at = w.find("%s"); at != std::string::npos; at = w.find("%s", at + url.size())) {
      w.replace(at, 2, url);
      placed = true;
    }
  }
  if (!placed) words.push_back(url);
  return words;
}

// ---- Private page link ---------------------------------------------------

// Any user can read every process's command line in /proc, so an address
// that carries a key travels to the browser inside a file only we can read.
constexpr char kPageLinkFile[] = "page.html";

std::string HtmlAttribute(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A page that sends the browser on to `url` at once: by script, by the
// refresh header where scripts are off, and by a link as the last resort.
// No referrer, so the key does not leave with the next request.
std::string RedirectPage(const std::string& url) {
  const std::string attr = HtmlAttribute(url);
  std::string script;
  AppendJsonString(&script, url);
  return "<!DOCTYPE html>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" + attr + "\">\n"
         "<title>Quillora for PC</title>\n"
         "<script>location.replace(" + script + ")</script>\n"
         "<p><a href=\"" + attr + "\">Open Quillora for PC</a></p>\n";
}

// "file://" and `path` with every byte outside the unreserved set and "/"
// percent-encoded, so that blanks, "#" and "%" in a folder name survive.
std::string FileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

// `verb`, `path` and the reason errno gives, read before anything can change it.
Status ErrnoError(const char* verb, const std::string& path) {
  const int err = errno;
  return Status::Error(std::string(verb) + " " + path + ": " + std::strerror(err));
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return ErrnoError("getcwd for", path);
  return JoinPath(cwd, path);
}

// Writes `data` to `name` in the folder `dir_fd`: a new file of a random
// name, created owner-only and never through a link, flushed, then renamed
// over `name` (a link of that name is replaced, not followed) and the
// folder flushed, so that the file holds the old or the new text in whole.
Status WritePrivateFileAt(int dir_fd, const std::string& dir, const std::string& name, const std::string& data) {
  const std::string tmp = "." + name + "." + RandomHex(8) + ".tmp";
  const std::string tmp_path = JoinPath(dir, tmp);
  const std::string rename_paths = tmp_path + " " + JoinPath(dir, name);
  const int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("create", tmp_path);
  const bool written = internal::WriteAll(fd, data) && ::fdatasync(fd) == 0;
  Status s = written ? Status::OK() : ErrnoError("write", tmp_path);
  if (::close(fd) != 0 && s.ok()) s = ErrnoError("close", tmp_path);
  if (s.ok() && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) s = ErrnoError("rename", rename_paths);
  if (!s.ok()) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return s;
  }
  if (::fsync(dir_fd) != 0) return ErrnoError("flush", dir);
  return Status::OK();
}

Status WritePrivateFile(const std::string& dir, const std::string& name, const std::string& data) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return ErrnoError("open", dir);
  Status s = WritePrivateFileAt(dir_fd, dir, name, data);
  ::close(dir_fd);
  return s;
}

}  // namespace

Status SetAutoStart(bool on, const std::string& exe_path) {
  const std::string path = AutostartPath();
  // Without a configuration folder there is no entry to remove.
  if (path.empty()) return on ? Status::Error("autostart: no configuration folder (HOME is not set)") : Status::OK();
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Status::Error("remove " + path + ": " + std::strerror(errno));
    }
    return Status::OK();
  }
  Result<std::string> entry = DesktopEntry(exe_path);
  if (!entry.ok()) return entry.status();
  Status made = CreateDirs(AutostartDir());
  if (!made.ok()) return made;
  return WriteFileAtomic(path, *entry);
}

bool AutoStartEnabled() {
  const std::string path = AutostartPath();
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxEntrySize) {
    return false;
  }
  Result<std::string> content = ReadFile(path);
  return content.ok() && content->size() <= static_cast<size_t>(kMaxEntrySize) && HasExec(*content);
}

std::string PCName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "PC";
  const std::string clean = CleanText(name);
  return clean.empty() ? "PC" : clean;
}

bool Packaged() {
  if (!Getenv("FLATPAK_ID").empty() || !Getenv("SNAP").empty()) return true;
  return ::access("/.flatpak-info", F_OK) == 0;
}

Answer AskAllow(const std::string& title, const std::string& text, BoxCloser* closer) {
  const std::optional<int> code =
      RunZenity({"--question", "--no-markup", "--title=" + title, "--text=" + text}, closer);
  if (closer != nullptr && closer->Closed()) return {};
  // 0 is Yes, 1 is No; anything else (5 for a time-out, -1 for an error)
  // is no answer.
  if (!code || (*code != 0 && *code != 1)) return {};
  return {true, *code == 0};
}

void ShowMessage(const std::string& title, const std::string& text) {
  RunZenity({"--info", "--no-markup", "--title=" + title, "--text=" + text});
}

std::string ForegroundTitle() {
  DisplayPtr d = OpenDisplay();
  if (!d) return "";
  const Window root = DefaultRootWindow(d.get());
  Window w = ActiveWindow(d.get(), root);
  if (w == None) w = FocusTopLevel(d.get(), root);
  if (w == None) return "";
  return CleanText(WindowTitle(d.get(), w));
}

Status OpenBrowser(const std::string& url) {
  std::vector<std::string> command = BrowserCommand(url);
  const std::string program = FindProgram(command[0]);
  if (program.empty()) return Status::Error("cannot start " + command[0] + ": " + std::strerror(ENOENT));
  command.erase(command.begin());
  return StartDetached(program, command);
}

Status OpenPrivateLink(const std::string& url, const std::string& dir) {
  Result<std::string> folder = AbsolutePath(dir);
  if (!folder.ok()) return folder.status();
  if (Status s = WritePrivateFile(*folder, kPageLinkFile, RedirectPage(url)); !s.ok()) return s;
  return OpenBrowser(FileURL(JoinPath(*folder, kPageLinkFile)));
}

}  // namespace quillora::sys
