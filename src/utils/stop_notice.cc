// The stop notice: the last thing a user sees when an account error ends
// the program. On Windows it is a message box; where no box can be shown
// (no desktop, or a host without one) the same words go to standard error,
// so the reason always reaches the user.

#include <cstdio>
#include <string>

#include "utils/console.h"
#include "utils/host.h"
#include "utils/service.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tarvex::utils {

namespace {
constexpr const char* kCaption = "运行错误，服务终止";

void WriteToStderr(const Error& err) {
  PrintLine(stderr, std::string(kCaption) + ": " + err.Message());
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
  // A service has no desktop to show a box on, and the service manager is
  // to hear that it ended on an error rather than find the process gone.
  if (ReportServiceFailure()) {
    WriteToStderr(err);
    return;
  }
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
