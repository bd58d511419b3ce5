// Orderly stop: turns the host's requests to end the process into one run of
// the registered action before the process ends as requested.
//
// A signal handler may do next to nothing safely, so on POSIX hosts it only
// writes the signal's number into a pipe; a thread of its own reads it, runs
// the action there and then ends the process by the same signal. Windows
// calls its console handlers on a thread of their own, where the action can
// run directly.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/host.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace tarvex::utils {
namespace {

std::function<void()>& StopAction() {
  static std::function<void()> action;
  return action;
}

// Starts `watch` on a thread of its own; false when the host has none to
// spare, and the process then ends the old way.
bool StartWatch(void (*watch)()) {
  try {
    std::thread(watch).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

#ifdef _WIN32

std::atomic<bool> console_stop{false};

// Every console event is a request to end: Ctrl-C, Ctrl-Break, the console
// window closed, logoff, shutdown.
BOOL WINAPI OnConsoleEvent(DWORD) {
  // A second event while the first one's stop runs ends the process at once.
  if (!console_stop.exchange(true)) RunOrderlyStop();
  // The next handler, the system's own, ends the process as it always did.
  return FALSE;
}

LRESULT CALLBACK OnSessionMessage(HWND window, UINT message, WPARAM wparam,
                                  LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    if (wparam) RunOrderlyStop();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// A process that has loaded "user32.dll" (the stop notice and the shell's
// command-line reader do) no longer gets the logoff and shutdown console
// events; the end of the session then reaches it only as window messages,
// and only top-level windows get them. So a window that is never shown
// listens for them.
void WatchSession() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = OnSessionMessage;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"TarvexSessionEnd";
  if (RegisterClassW(&window_class) == 0) return;
  HWND window =
      CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0,
                      nullptr, nullptr, window_class.hInstance, nullptr);
  if (window == nullptr) return;  // No window station, as in some services.
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void HookStopRequests() {
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  StartWatch(WatchSession);
}

#else

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// Both written before any handler is installed, read by the handler.
int stop_pipe[2] = {-1, -1};
bool hooked[kSignalCount] = {};

extern "C" void OnStopSignal(int sig) {
  const int saved_errno = errno;
  // From now on a stop request ends the process at once, as it would have
  // without the hook: a stop that hangs can still be ended.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int i = 0; i < kSignalCount; ++i) {
    if (hooked[i]) sigaction(kStopSignals[i], &default_action, nullptr);
  }
  const unsigned char number = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = write(stop_pipe[1], &number, 1);
  errno = saved_errno;
}

// Ends the process by `sig`, so that whoever sent it sees the status it
// expects.
[[noreturn]] void EndBySignal(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(sig);
  std::_Exit(128 + sig);
}

void WatchSignals() {
  unsigned char sig = 0;
  ssize_t n = 0;
  do {
    n = read(stop_pipe[0], &sig, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return;
  RunOrderlyStop();
  EndBySignal(sig);
}

void HookStopRequests() {
  if (pipe(stop_pipe) != 0) return;
  for (int fd : stop_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (!StartWatch(WatchSignals)) return;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Other threads' calls go on after the handler instead of failing.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction old {};
    // A signal that the process was started to ignore (SIGHUP under nohup)
    // stays ignored.
    if (sigaction(kStopSignals[i], nullptr, &old) != 0 ||
        old.sa_handler == SIG_IGN) {
      continue;
    }
    hooked[i] = true;
    sigaction(kStopSignals[i], &action, nullptr);
  }
}

#endif

}  // namespace

void OnOrderlyStop(std::function<void()> action) {
  StopAction() = std::move(action);
  HookStopRequests();
}

void RunOrderlyStop() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (StopAction()) StopAction()();
  });
}

void StopOrderly(int status) {
  RunOrderlyStop();
  EndNow(status);
}

void EndNow(int status) {
  std::fflush(nullptr);
#ifdef _WIN32
  // Ending through ExitProcess still runs each library's shutdown, which
  // takes locks (the C library's file locks among them) that a thread ended
  // under it may hold: the process can hang there instead of ending.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
  std::_Exit(status);
}

}  // namespace tarvex::utils
