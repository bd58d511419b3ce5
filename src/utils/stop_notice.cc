// The stop notice: the last thing a user sees when an account error ends
// the program. On Windows it is a message box; where no box can be shown
// (no desktop, or a host without one) the same words go to standard error,
// so the reason always reaches the user.

#include <cstdio>
#include <string>

#include "utils/host.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tarvex::utils {

namespace {
constexpr const char* kCaption = "运行错误，服务终止";

#ifdef _WIN32
std::wstring Widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                        out.data(), n);
  }
  return out;
}

// A console shows bytes in its own code page, which garbles the Chinese
// caption; it is handed the text as UTF-16 instead. Standard error that is
// redirected to a file or a pipe gets UTF-8 as everywhere else.
bool WriteToConsole(const std::string& text) {
  HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (console == nullptr || console == INVALID_HANDLE_VALUE ||
      !GetConsoleMode(console, &mode)) {
    return false;
  }
  std::fflush(stderr);
  const std::wstring wide = Widen(text);
  DWORD written = 0;
  return WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()),
                       &written, nullptr) != 0;
}
#endif

void WriteToStderr(const Error& err) {
  const std::string line = std::string(kCaption) + ": " + err.Message() + "\n";
#ifdef _WIN32
  if (WriteToConsole(line)) return;
#endif
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

#ifdef _WIN32
using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
HMODULE user32 = nullptr;
MessageBoxWFn message_box = nullptr;
#endif
}  // namespace

void FindMessageBox() {
#ifdef _WIN32
  user32 = LoadLibraryW(L"user32.dll");
  if (user32 != nullptr) {
    message_box = reinterpret_cast<MessageBoxWFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
  }
#endif
}

void StopErrorHandle(const Error& err) {
#ifdef _WIN32
  int shown = 0;
  if (message_box != nullptr) {
    std::wstring text = Widen(err.Message());
    std::wstring caption = Widen(kCaption);
    shown = message_box(nullptr, text.c_str(), caption.c_str(), 0);
  }
  if (user32 != nullptr) {
    FreeLibrary(user32);
    user32 = nullptr;
    message_box = nullptr;
  }
  // A closed box answers with the button pressed (a positive value); no box
  // could be shown otherwise: Windows answers 0, Wine without a display -1.
  if (shown <= 0) WriteToStderr(err);
#else
  WriteToStderr(err);
#endif
}

}  // namespace tarvex::utils
