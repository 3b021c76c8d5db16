// The platform layer: everything the program needs from the operating
// system, behind one set of functions. One implementation folder per system
// (sys/linux, sys/windows); exactly one is compiled in. Nothing outside this
// folder includes a system header such as <windows.h> or <X11/Xlib.h>.
//
// Texts are UTF-8 on every system; paths are UTF-8 texts.
//
// Thread safety: every function may be called from any thread. None keeps
// state beyond what it says.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/time.h"

namespace quillora::sys {

// ---- Files -------------------------------------------------------------

// The value of an environment variable; empty when unset.
std::string Getenv(const std::string& name);
// Sets an environment variable of this process; an empty value removes it.
void SetEnv(const std::string& name, const std::string& value);

// The per-user configuration folder the system reports (%APPDATA%'s parent
// notion on Windows, $XDG_CONFIG_HOME or ~/.config on Linux); empty when
// the system reports none.
std::string UserConfigDir();
// The temporary folder.
std::string TempDir();
// `dir` joined with `name` by the system's separator.
std::string JoinPath(const std::string& dir, const std::string& name);

// Creates `dir` and its missing parents, owner-only (0700) where the system
// has such permissions. An existing folder is success.
Status CreateDirs(const std::string& dir);

// The whole content of a file. `*not_found` (when given) is set to whether
// the failure was that the file does not exist.
Result<std::string> ReadFile(const std::string& path, bool* not_found = nullptr);

// A file being written, from its creation on. What is appended reaches
// the disk only through Sync: a power cut may take anything after the last
// Sync, or all of it.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status Append(const std::string& data) = 0;
  // Returns once the data appended so far is on the disk (fdatasync,
  // FlushFileBuffers).
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

// The file operations a save is made of, behind one interface so that a
// test can stand in a layer that loses what a power cut would lose.
class Files {
 public:
  virtual ~Files() = default;
  // Creates `path` as a new file, owner read/write only, never through a
  // symbolic link (Linux: O_CREAT|O_EXCL|O_NOFOLLOW). Whatever is already
  // there (a crash's leftover, a link) is removed, not followed, and the
  // creation tried once more. Errors: the entry cannot be removed (a
  // folder), or something took its place again.
  virtual Result<std::unique_ptr<WritableFile>> NewFile(const std::string& path) = 0;
  // Renames `from` to `to`, replacing `to`. Windows writes the rename
  // through to the disk.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Returns once the entries of the folder holding `path` (creations,
  // renames) are on the disk. Linux: fsync of the folder; Windows: nothing
  // to do, as Rename wrote through.
  virtual Status SyncFolderOf(const std::string& path) = 0;
};
// The system's files.
Files& SystemFiles();

// Writes `data` to "<path>.tmp", puts it on the disk and renames it over
// `path`; then puts the rename on the disk. A power cut at any point leaves
// the old file or the new one, never a part of either; after success the
// new one. On failure `path` holds the old file or, when only the last
// step failed, the new one.
Status WriteFileAtomic(Files& files, const std::string& path, const std::string& data);
// The same with the system's files.
Status WriteFileAtomic(const std::string& path, const std::string& data);

// Refuses a data folder that someone else could change: Linux refuses one
// (or a link to one) that belongs to another user, or that its group or
// others may write; the error names the folder and what to do. Windows
// folders inherit the owner-only permissions of the user's profile: always
// success there.
Status CheckPrivateFolder(const std::string& dir);

// Renames `from` to `to`, replacing `to`.
Status Rename(const std::string& from, const std::string& to);

// Size of a file in bytes; an error when it cannot be examined.
Result<int64_t> FileSize(const std::string& path);

// A file opened for appending, owner read/write only; each Append writes
// its bytes in one call, so lines from several threads never interleave.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual Status Append(const std::string& data) = 0;
};
// Opens (creating when missing) `path` for appending. With `truncate` the
// file is emptied first.
Result<std::unique_ptr<AppendFile>> OpenAppendFile(const std::string& path, bool truncate);

// The full path of the running executable.
Result<std::string> ExecutablePath();

// ---- Network -----------------------------------------------------------

// One IPv4 address of a network interface.
struct InterfaceAddress {
  std::string ip;         // dotted decimal
  bool up = false;        // the interface is up
  bool loopback = false;  // the interface is a loopback interface
};
// The IPv4 addresses of the PC's interfaces, interfaces in the order the
// system lists them and each interface's addresses in its order.
Result<std::vector<InterfaceAddress>> IPv4Interfaces();

// The local IPv4 address the system would send from to reach `ip`:`port`,
// found by connecting a UDP socket (nothing is sent).
Result<std::string> OutgoingIPv4(const std::string& ip, int port);

// ---- Time --------------------------------------------------------------

// `t` shown at the local zone's offset in force at that instant.
Time LocalTime(const Time& t);

// ---- Process -----------------------------------------------------------

// The command-line arguments after the program name, as UTF-8 texts
// (`argc` and `argv` are main's; Windows reads its own wide command line).
std::vector<std::string> Arguments(int argc, char** argv);

// The single-instance lock of this user (Windows: the named mutex
// "Local\QuilloraPC.SingleInstance"; Linux: a lock file in the user's
// runtime folder). `first` is false when another instance holds it. When
// the lock cannot be made at all the caller runs as the first instance and
// `release` does nothing. `release` may be called once.
struct InstanceLock {
  bool first = true;
  std::function<void()> release;
};
InstanceLock SingleInstance();

// Blocks until the process is asked to stop from outside: Ctrl+C or
// Ctrl+Break on a console, SIGINT or SIGTERM. Call once, from the main
// thread.
void WaitForInterrupt();

// Starts catching those requests now: one that arrives before the wait
// (or the tray's loop) begins then ends it at once instead of ending the
// process on the spot, as the system's default would. Call once, from the
// main thread, before the program announces itself to other processes.
// On Linux it also ignores SIGPIPE for the whole process, so that a write
// to a peer that went away is an error value (EPIPE), never the program's
// end.
void CatchInterrupts();

// ---- Typing --------------------------------------------------------------

// One key pressed and released: a character, or the Tab or Enter key.
struct Key {
  enum class Kind : uint8_t { kChar, kTab, kEnter };
  Kind kind = Kind::kChar;
  // kChar only: the code point. One that is not a Unicode character (a
  // surrogate, past U+10FFFF) types as U+FFFD.
  char32_t ch = 0;

  static Key Char(char32_t c) { return {Kind::kChar, c}; }
  static Key Tab() { return {Kind::kTab, 0}; }
  static Key Enter() { return {Kind::kEnter, 0}; }
  friend bool operator==(const Key&, const Key&) = default;
};

// How characters reach the window. Tab and Enter are their own keys in
// every method.
enum class TypingMethod : uint8_t {
  // Character events that carry the character itself: no keyboard layout
  // or Caps Lock plays a part.
  kUnicode,
  // The keys (with Shift, AltGr, Ctrl, Alt) that make each character on the
  // layout in force, for programs that read only physical keys (remote
  // desktops, virtual machine consoles, games). A character that no key
  // makes on its own falls back to the Unicode method, that character alone.
  kKeys,
  // Each run of text through the clipboard and one Ctrl+V; what the
  // clipboard held is given back once the window has read the text (on X,
  // the text it held: X clipboards hold nothing else that can be kept).
  kPaste,
};

// Types `keys` in order into the window that has the keyboard focus, as a
// keyboard would, paced as TypeKeys (sys/typing_plan.h) says: `key_delay_ms`
// between characters when above 0. An error ends the typing at once; what
// was sent before it stays typed. The caller makes sure that one list types
// at a time.
class Typer {
 public:
  virtual ~Typer() = default;
  virtual Status Type(const std::vector<Key>& keys, int64_t key_delay_ms, TypingMethod method) = 0;
};

// The system's typer. Windows: SendInput into the foreground window; the
// error when Windows refuses the events is "Windows blocked the typing: the
// window in front is running as administrator (or the screen is locked)".
// Linux: XTest on the display named by $DISPLAY, opened for each call; its
// errors are sentences starting "Quillora can't type: ". Neither leaves a
// key held down or the keyboard map changed when Type returns.
std::unique_ptr<Typer> NewTyper();

// ---- Desktop services ------------------------------------------------------

// Writes (on) or removes (off) the per-user start-with-the-system entry for
// `exe_path`, started with "--background". Removing an absent entry is
// success. The error text is the system's message.
Status SetAutoStart(bool on, const std::string& exe_path);
// Whether the start-with-the-system entry exists.
bool AutoStartEnabled();
// The computer's DNS host name; "PC" when it cannot be read.
std::string PCName();
// Whether the program runs with package identity (an app-store install, a
// Flatpak or Snap); false when the system cannot tell.
bool Packaged();

// A yes/no question. `answered` is false when no dialog could be shown;
// `allowed` is true only for Yes. Blocks until answered.
struct Answer {
  bool answered = false;
  bool allowed = false;
};
// Closes one question box from another thread. The box that AskAllow shows
// with it ends unanswered as soon as Close is called: at once when it is
// open, and without being shown when Close came first. Any thread.
class BoxCloser {
 public:
  void Close();
  bool Closed() const;

  // For the platform's box: `close` is what ends the box while it is open
  // (set before it shows, cleared by Ended once it ended; it runs on the
  // thread that calls Close, under a lock that Ended waits for, and must be
  // quick). False, and nothing kept, when Close came first.
  bool WhileOpen(std::function<void()> close);
  void Ended();

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::function<void()> close_;
};
// `closer` may be null: then only the user ends the box.
Answer AskAllow(const std::string& title, const std::string& text, BoxCloser* closer = nullptr);
// An information box; blocks until closed; does nothing when none can be
// shown.
void ShowMessage(const std::string& title, const std::string& text);

// The title of the window that has the keyboard focus, at most 255 UTF-16
// code units; empty when there is none or it cannot be read.
std::string ForegroundTitle();

// Opens `url` in the user's browser, without waiting for it to load. Handing
// it over can still take seconds while a browser starts (and on Windows
// enters apartment-threaded COM on the calling thread for the call): call
// it where a wait holds nothing up.
Status OpenBrowser(const std::string& url);

// Opens `url`, which carries a secret, in the user's browser so that no
// other user of the PC can learn it on the way. Linux, where every user can
// read every process's command line: the browser gets a file:// link to
// "page.html" in the folder `dir`, made owner-only (0600) and holding a
// page that redirects to `url`; the file is replaced whole, never written
// through a link. Errors: those of writing that file (the browser is then
// not started) and of OpenBrowser. Windows, where another user cannot read
// a process's command line without administrator rights: OpenBrowser(url).
Status OpenPrivateLink(const std::string& url, const std::string& dir);

}  // namespace quillora::sys
