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

void WriteToStderr(const Error& err) {
  std::fprintf(stderr, "%s: %s\n", kCaption, err.Message().c_str());
  std::fflush(stderr);
}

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
  // A result of 0 means no box could be shown (no desktop).
  if (shown == 0) WriteToStderr(err);
#else
  WriteToStderr(err);
#endif
}

}  // namespace tarvex::utils
