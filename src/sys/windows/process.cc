// The single-instance mutex and the interrupt wait on Windows.
#include <windows.h>

#include <atomic>
#include <memory>

#include "sys/sys.h"
#include "sys/windows/win_error.h"

namespace quillora::sys {
namespace {

constexpr wchar_t kMutexName[] = L"Local\\QuilloraPC.SingleInstance";
// The hidden window that receives WM_CLOSE (taskkill without /F) and the
// end of the session; a GUI program has no console to get Ctrl+C from.
constexpr wchar_t kInterruptClass[] = L"QuilloraPC.Interrupt";

// Manual-reset: signalled once by whichever source asks first.
HANDLE InterruptEvent() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      SetEvent(InterruptEvent());
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK InterruptWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE || (message == WM_ENDSESSION && wparam)) {
    SetEvent(InterruptEvent());
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// A hidden top-level window (not message-only: those are never sent
// WM_CLOSE by other programs); null when it cannot be made.
HWND CreateInterruptWindow() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls = {};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = InterruptWindowProc;
  cls.hInstance = instance;
  cls.lpszClassName = kInterruptClass;
  if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  return CreateWindowExW(0, kInterruptClass, L"Quillora for PC", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                         instance, nullptr);
}

// Runs this thread's messages until the interrupt event is signalled.
void PumpUntilInterrupted(HANDLE event) {
  for (;;) {
    const DWORD r = MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) return;
    if (r == WAIT_FAILED) {
      WaitForSingleObject(event, INFINITE);
      return;
    }
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

}  // namespace

InstanceLock SingleInstance() {
  Handle mutex(CreateMutexW(nullptr, FALSE, kMutexName));
  const DWORD error = GetLastError();
  if (!mutex.valid()) return InstanceLock{true, [] {}};
  if (error == ERROR_ALREADY_EXISTS) return InstanceLock{false, [] {}};
  // The name lives as long as this handle; the release closes it once.
  auto held = std::make_shared<std::atomic<HANDLE>>(mutex.release());
  return InstanceLock{true, [held] {
                        const HANDLE h = held->exchange(nullptr);
                        if (h != nullptr) CloseHandle(h);
                      }};
}

// A GUI program gets no console control events until WaitForInterrupt
// attaches it to its parent's console, and WM_CLOSE needs the window made
// there, so nothing can end it early: there is nothing to catch before.
void CatchInterrupts() {}

void WaitForInterrupt() {
  const HANDLE event = InterruptEvent();
  if (event == nullptr) {
    Sleep(INFINITE);
    return;
  }
  ResetEvent(event);
  // Started from a console, Ctrl+C there reaches this GUI program too.
  if (GetConsoleWindow() == nullptr) AttachConsole(ATTACH_PARENT_PROCESS);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  const HWND window = CreateInterruptWindow();
  PumpUntilInterrupted(event);
  if (window != nullptr) DestroyWindow(window);
  UnregisterClassW(kInterruptClass, GetModuleHandleW(nullptr));
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

}  // namespace quillora::sys
