// Functions of system DLLs bound by name at run time, so the program starts
// on systems that lack one and takes a fallback instead.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <windows.h>

#include <string>

namespace quillora::sys {

// A DLL from the system folder only, never one planted beside the program;
// null when it cannot be loaded. It stays loaded for the life of the process.
inline HMODULE LoadSystemDll(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(dir, n);
  path += L'\\';
  path += name;
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The function `name` of `module` as type `Fn`; null when either is missing.
template <typename Fn>
Fn BindFunction(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  // Through void* so the compiler accepts the function-pointer cast.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace quillora::sys
