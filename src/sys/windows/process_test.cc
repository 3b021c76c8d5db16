// The interrupt wait on Windows: a GUI program is asked to close through
// its windows (taskkill without /F posts WM_CLOSE).
#include <windows.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "sys/sys.h"

namespace quillora::sys {
namespace {

// Whether this process can make windows at all (Wine without a display
// cannot).
bool CanMakeWindows() {
  const HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

TEST(WaitForInterruptTest, ReturnsWhenItsWindowIsAskedToClose) {
  ASSERT_TRUE(CanMakeWindows()) << "no display to make windows on";
  // Twice: the wait must be ready again after one interrupt.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> returned{false};
    std::thread closer([&] {
      while (!returned.load()) {
        // Only this process makes windows of this class.
        if (const HWND w = FindWindowW(L"QuilloraPC.Interrupt", nullptr)) PostMessageW(w, WM_CLOSE, 0, 0);
        Sleep(10);
      }
    });
    WaitForInterrupt();
    returned.store(true);
    closer.join();
    EXPECT_EQ(FindWindowW(L"QuilloraPC.Interrupt", nullptr), nullptr);
  }
}

TEST(SingleInstanceWindowsTest, MutexNameIsTheSessionLocalOne) {
  InstanceLock lock = SingleInstance();
  if (!lock.first) {
    QUILLORA_SKIP_FOR("a running copy holds the lock");
  }
  // Another opener of the exact name sees it as existing.
  HANDLE other = CreateMutexW(nullptr, FALSE, L"Local\\QuilloraPC.SingleInstance");
  const DWORD error = GetLastError();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(other);
  lock.release();
  // Released: the name is gone, so a new creator is the first again.
  other = CreateMutexW(nullptr, FALSE, L"Local\\QuilloraPC.SingleInstance");
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(other);
}

}  // namespace
}  // namespace quillora::sys
