// Types plans with the Windows typer into the wintarget window and checks
// that its EDIT control holds exactly the plan's text.
//
//   wintyper_check WINTARGET_EXE WORK_DIR           every typing case
//   wintyper_check WINTARGET_EXE WORK_DIR --bench   8192 characters, timed
//
// Exits 0 when every text matched, 1 otherwise.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_plan.h"
#include "server/keys.h"
#include "sys/sys.h"
#include "typing_cases.h"

namespace {

using namespace quillora;

constexpr UINT kDumpMessage = WM_APP + 1;  // as wintarget.cc

std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// A running wintarget with the keyboard focus: on its EDIT control, or with
// `chars` on its own window, recording characters.
class Target {
 public:
  Target(const std::string& exe, const std::string& output, bool chars = false)
      : output_(output), focus_class_(chars ? L"QuilloraTypingTarget" : L"EDIT") {
    std::wstring command = L"\"" + Wide(exe) + L"\" \"" + Wide(output) + L"\"" + (chars ? L" --chars" : L"");
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &process_)) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !Focused()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Target() {
    if (process_.hProcess == nullptr) return;
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process_.hProcess, 5000) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 1);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  bool ready() const { return window_ != nullptr; }

  // The control's text once `size` bytes have arrived and nothing more came
  // for a moment (or after the time limit).
  std::string WaitForText(size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text = Dump();
    while (text.size() < size && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      text = Dump();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Dump();
  }

 private:
  // Whether the target's window is in front with the EDIT control focused;
  // remembers the window once it is.
  bool Focused() {
    HWND w = GetForegroundWindow();
    DWORD pid = 0;
    const DWORD thread = w != nullptr ? GetWindowThreadProcessId(w, &pid) : 0;
    if (pid != process_.dwProcessId) return false;
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    wchar_t cls[64] = {};
    if (!GetGUIThreadInfo(thread, &info) || info.hwndFocus == nullptr ||
        GetClassNameW(info.hwndFocus, cls, 64) == 0 || lstrcmpiW(cls, focus_class_.c_str()) != 0) {
      return false;
    }
    window_ = w;
    return true;
  }

  std::string Dump() {
    DWORD_PTR written = 0;
    if (!SendMessageTimeoutW(window_, kDumpMessage, 0, 0, SMTO_BLOCK, 5000, &written) || written != 1) return {};
    const Result<std::string> text = sys::ReadFile(output_);
    return text.ok() ? *text : std::string();
  }

  std::string output_;
  std::wstring focus_class_;
  PROCESS_INFORMATION process_ = {};
  HWND window_ = nullptr;
};

bool Check(const std::string& name, const std::string& expected, const std::string& got) {
  if (got == expected) {
    std::printf("ok    %s\n", name.c_str());
    return true;
  }
  std::printf("FAIL  %s\n  expected (%zu bytes): %s\n  got      (%zu bytes): %s\n", name.c_str(), expected.size(),
              expected.c_str(), got.size(), got.c_str());
  return false;
}

bool RunCases(const std::string& exe, const std::string& dir) {
  bool all = true;
  int n = 0;
  for (const e2e::TypingCase& c : e2e::TypingCases()) {
    Target target(exe, sys::JoinPath(dir, "typed-" + std::to_string(n++) + ".txt"));
    if (!target.ready()) {
      std::printf("FAIL  %s: the target window did not get the focus\n", c.name);
      return false;
    }
    const Status s = sys::NewTyper()->Type(server::KeysOf(c.steps), c.key_delay_ms);
    if (!s.ok()) {
      std::printf("FAIL  %s: %s\n", c.name, s.message().c_str());
      all = false;
      continue;
    }
    const std::string expected = e2e::ExpectedText(c.steps);
    all = Check(c.name, expected, target.WaitForText(expected.size())) && all;
  }
  return all;
}

bool RunBench(const std::string& exe, const std::string& dir) {
  Target target(exe, sys::JoinPath(dir, "bench.txt"), /*chars=*/true);
  if (!target.ready()) {
    std::printf("FAIL  bench: the target window did not get the focus\n");
    return false;
  }
  const std::string text = e2e::BenchText(8192);
  const auto start = std::chrono::steady_clock::now();
  const Status s = sys::NewTyper()->Type(server::KeysOf({{"text", text}}), 0);
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  if (!s.ok()) {
    std::printf("FAIL  bench: %s\n", s.message().c_str());
    return false;
  }
  std::printf("%s\n", e2e::BenchReport(text.size(), elapsed.count()).c_str());
  return Check("bench text arrived", text, target.WaitForText(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = sys::Arguments(argc, argv);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: wintyper_check WINTARGET_EXE WORK_DIR [--bench]\n");
    return 2;
  }
  const bool bench = args.size() > 2 && args[2] == "--bench";
  const bool ok = bench ? RunBench(args[0], args[1]) : RunCases(args[0], args[1]);
  std::fflush(stdout);
  return ok ? 0 : 1;
}
