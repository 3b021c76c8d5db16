// Files, folders, environment and local time on Linux.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sys/linux/write_all.h"
#include "sys/sys.h"

namespace quillora::sys {
namespace {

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

}  // namespace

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
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoStatus("mkdir " + partial, errno);
  }
  return Status::OK();
}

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

Status WriteFileAtomic(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoStatus("open " + tmp, errno);
  if (!WriteAll(fd, data)) {
    const int err = errno;
    ::close(fd);
    return ErrnoStatus("write " + tmp, err);
  }
  if (::close(fd) != 0) return ErrnoStatus("close " + tmp, errno);
  return Rename(tmp, path);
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
  if (static_cast<size_t>(n) == sizeof buf) return Status::Error("readlink /proc/self/exe: path too long");
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args;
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
  return t.WithOffset(static_cast<int32_t>(tm.tm_gmtoff));
}

}  // namespace quillora::sys
