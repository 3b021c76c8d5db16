// Files, folders, environment and local time on Linux.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sys/linux/write_all.h"
#include "sys/sys.h"

namespace quillora::sys {
namespace {

// Each operation here makes a POSIX call and turns a failure into a Status or Result whose text
// joins the action, the path and the strerror message. Files opened for writing come back as
// objects that own their descriptor and close it when destroyed. Replacing a saved file durably
// takes a fixed order: NewFile, Append, Sync and Close on the new file, then Rename over the old
// one, then SyncFolderOf. errno holds only the latest failure, so it must be read before another
// call can overwrite it.
Status ErrnoStatus(const std::string& what, int err) { return Status::Error(what + ": " + std::strerror(err)); }

using internal::WriteAll;

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixAppendFile() override { ::close(fd_); }
  Status Append(const std::string& data) override {
    // O_APPEND makes each write land whole at the end.
    if (!WriteAll(fd_, data)) return ErrnoStatus("write " + path_, errno);
    return Status::OK();
  }

 private:
  int fd_;
  std::string path_;
};

// fd_ is -1 once Close has run. Append and Sync then return an error, and the destructor has
// nothing left to close.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Append(const std::string& data) override {
    if (fd_ < 0) return Status::Error("write " + path_ + ": closed");
    if (!WriteAll(fd_, data)) return ErrnoStatus("write " + path_, errno);
    return Status::OK();
  }
  Status Sync() override {
    if (fd_ < 0) return Status::Error("fdatasync " + path_ + ": closed");
    if (::fdatasync(fd_) != 0) return ErrnoStatus("fdatasync " + path_, errno);
    return Status::OK();
  }
  Status Close() override {
    // The descriptor is forgotten before the close because Linux releases it even when close
    // reports an error. Closing the same number again could hit a file opened since. A second
    // Close returns OK.
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return ErrnoStatus("close " + path_, errno);
    return Status::OK();
  }

 private:
  int fd_;
  std::string path_;
};

// The result must be openable as a folder: "a/b.txt" gives "a", "/x" gives "/" instead of an empty
// string, and "x" gives ".".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class PosixFiles final : public Files {
 public:
  Result<std::unique_ptr<WritableFile>> NewFile(const std::string& path) override {
    // O_EXCL makes open fail if the name exists, even as a link, so the descriptor always refers
    // to a newly created file.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags, 0600);
    // A leftover is removed and the create tried just once more. If the name is taken again in
    // between, that second EEXIST is returned as an error.
    if (fd < 0 && errno == EEXIST) {
      // unlink removes a link itself, never what it points at.
      if (::unlink(path.c_str()) != 0) return ErrnoStatus("remove the leftover " + path, errno);
      fd = ::open(path.c_str(), kFlags, 0600);
    }
    if (fd < 0) return ErrnoStatus("create " + path, errno);
    return std::unique_ptr<WritableFile>(new PosixWritableFile(fd, path));
  }
  // The sys:: prefix is needed: a plain Rename would find this method and recurse without end.
  Status Rename(const std::string& from, const std::string& to) override { return sys::Rename(from, to); }
  // A rename changes the folder, not the file's data, so the folder needs its own fsync for the
  // new name to survive a power loss.
  Status SyncFolderOf(const std::string& path) override {
    const std::string dir = FolderOf(path);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoStatus("open " + dir, errno);
    const int rc = ::fsync(fd);
    // Saved now because close may change errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return ErrnoStatus("fsync " + dir, err);
    return Status::OK();
  }
};

std::string OctalMode(mode_t mode) {
  char buf[8];
  // The mask drops the file type bits, leaving at most four octal digits: 040775 becomes "0775".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

Files& SystemFiles() {
  // Built on the first call and shared by all callers, who must not delete it.
  static PosixFiles files;
  return files;
}

Status CheckPrivateFolder(const std::string& dir) {
  static constexpr char kElsewhere[] = "; remove it, or choose another folder with QUILLORA_DATA";
  const uid_t me = ::geteuid();
  struct stat st;
  // A link is judged by its own owner too: another user's link could send
  // the saves into a folder of theirs later.
  if (::lstat(dir.c_str(), &st) != 0) return ErrnoStatus("the data folder " + dir, errno);
  if (S_ISLNK(st.st_mode) && st.st_uid != me) {
    return Status::Error("the data folder " + dir + " is a link that belongs to another user" + kElsewhere);
  }
  // stat follows a link, so from here st describes the target folder, which must pass the
  // ownership check as well.
  if (::stat(dir.c_str(), &st) != 0) return ErrnoStatus("the data folder " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Status::Error("the data folder " + dir + " is not a folder");
  if (st.st_uid != me) {
    return Status::Error("the data folder " + dir + " belongs to another user" + kElsewhere);
  }
  // Only write permission for group or others is refused: 0755 passes, 0775 does not.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return Status::Error("the data folder " + dir + " can be changed by other users (permissions " +
                         OctalMode(st.st_mode) + "); make it private with chmod 700");
  }
  return Status::OK();
}

// An unset variable and an empty one both give an empty string, which matches SetEnv, where an
// empty value removes the variable.
std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

void SetEnv(const std::string& name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

// Empty when neither variable is set, so callers must handle having no folder.
std::string UserConfigDir() {
  std::string dir = Getenv("XDG_CONFIG_HOME");
  if (!dir.empty()) return dir;
  const std::string home = Getenv("HOME");
  return home.empty() ? "" : home + "/.config";
}

std::string TempDir() {
  const std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Creates each missing parent in turn. For "/a//b" the prefixes are "" (skipped), "/a", "/a/" and
// "/a//b"; the doubled slash only repeats a check on a folder that already exists.
Status CreateDirs(const std::string& dir) {
  if (dir.empty()) return Status::Error("mkdir: empty path");
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    const size_t slash = dir.find('/', pos);
    const size_t end = slash == std::string::npos ? dir.size() : slash;
    partial = dir.substr(0, end);
    pos = end + 1;
    if (partial.empty()) continue;  // the root
    struct stat st;
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Status::Error("mkdir " + partial + ": not a directory");
      continue;
    }
    // EEXIST is tolerated because another process may create the folder between the stat and this
    // call.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoStatus("mkdir " + partial, errno);
  }
  return Status::OK();
}

// not_found may be null. It becomes true only for ENOENT, letting a caller tell a missing file
// from one that exists but can't be opened.
Result<std::string> ReadFile(const std::string& path, bool* not_found) {
  if (not_found) *not_found = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (not_found) *not_found = errno == ENOENT;
    return ErrnoStatus("open " + path, errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return ErrnoStatus("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoStatus("rename " + from + " " + to, errno);
  return Status::OK();
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("stat " + path, errno);
  return static_cast<int64_t>(st.st_size);
}

Result<std::unique_ptr<AppendFile>> OpenAppendFile(const std::string& path, bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return ErrnoStatus("open " + path, errno);
  return std::unique_ptr<AppendFile>(new PosixAppendFile(fd, path));
}

Result<std::string> ExecutablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return ErrnoStatus("readlink /proc/self/exe", errno);
  // readlink cuts a long path silently and adds no terminating zero. A completely full buffer may
  // therefore be a cut path and is refused.
  if (static_cast<size_t>(n) == sizeof buf) return Status::Error("readlink /proc/self/exe: path too long");
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return args;
}

Time LocalTime(const Time& t) {
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  // localtime_r need not look at the zone again; a PC moved to another zone
  // must show its new local time.
  ::tzset();
  struct tm tm;
  if (::localtime_r(&secs, &tm) == nullptr) return t.UTC();
  // tm_gmtoff is in seconds east of UTC, 3600 for one hour ahead, and reflects daylight saving at
  // the moment t, not today.
  return t.WithOffset(static_cast<int32_t>(tm.tm_gmtoff));
}

}  // namespace quillora::sys
