#include "app/text_log.h"

#include <cstdio>

#include "base/strings.h"

namespace quillora::app {

TextLog TextLog::Open(const std::string& path) {
  Result<int64_t> size = sys::FileSize(path);
  const bool too_big = size.ok() && *size > kMaxLogBytes;
  Result<std::unique_ptr<sys::AppendFile>> f = sys::OpenAppendFile(path, too_big);
  TextLog log;
  if (f.ok()) log.file_ = std::move(f).value();
  return log;
}

std::string TextLog::Line(const Time& local, const std::string& message) {
  const Time::Civil c = local.ToCivil();
  std::string line = Sprintf("%04lld/%02d/%02d %02d:%02d:%02d ", static_cast<long long>(c.year), c.month, c.day,
                             c.hour, c.minute, c.second);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void TextLog::Print(const std::string& message) const {
  const std::string line = Line(sys::LocalTime(Time::Now()), message);
  if (file_ && file_->Append(line).ok()) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quillora::app
