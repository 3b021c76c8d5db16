// The save that a power cut cannot tear, on top of either system's files.
#include <memory>
#include <string>

#include "sys/sys.h"

namespace quillora::sys {

Status WriteFileAtomic(Files& files, const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  Result<std::unique_ptr<WritableFile>> file = files.NewFile(tmp);
  if (!file.ok()) return file.status();
  Status s = (*file)->Append(data);
  // The data must be on the disk before a name points at it: otherwise the
  // rename can reach the disk first and a power cut leaves an empty file.
  if (s.ok()) s = (*file)->Sync();
  const Status closed = (*file)->Close();
  if (s.ok()) s = closed;
  if (!s.ok()) return s;  // the leftover is removed by the next save
  if (s = files.Rename(tmp, path); !s.ok()) return s;
  // Until the folder is on the disk a power cut can bring the old file back.
  return files.SyncFolderOf(path);
}

Status WriteFileAtomic(const std::string& path, const std::string& data) {
  return WriteFileAtomic(SystemFiles(), path, data);
}

}  // namespace quillora::sys
