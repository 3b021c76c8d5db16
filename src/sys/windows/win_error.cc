#include "sys/windows/win_error.h"

#include <string>

#include "sys/windows/utf16.h"

namespace quillora::sys {

Status WindowsError(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = Narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return Status::Error(std::move(text));
}

Status LastError(const char* what) {
  const DWORD code = GetLastError();
  return Status::Wrap(std::string(what) + ": ", WindowsError(code));
}

}  // namespace quillora::sys
