// The host layer: the few things that differ between operating systems.
//
// Each operation has a POSIX form and a Windows form; nothing above this
// layer includes a system header of its own for these.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace tarvex::utils {

int ProcessId();
// The command-line arguments after the program name, as UTF-8 text (on
// Windows read from the wide command line, since `argv` there is in the
// ANSI code page).
std::vector<std::string> Arguments(int argc, char** argv);
// The machine's host name, or an empty text when it cannot be read.
std::string HostName();
// The current user's account name, or an empty text when it cannot be read.
std::string UserName();
// The system's directory for temporary files.
std::string TempDir();
// Makes `link_path` a symbolic link to `target`; failures are the caller's
// to ignore (some hosts refuse links).
bool MakeSymlink(const std::string& target, const std::string& link_path);
// What opening a file came to: the file, or why there is none.
struct OpenedFile {
  std::FILE* file = nullptr;
  // The failure as an errno value; 0 when the file is open.
  int error = 0;
  // The failure is a shortage of the moment (descriptors or handles, memory,
  // system resources) that a later try may no longer meet.
  bool shortage = false;
};
// Opens the file at a UTF-8 path for reading and writing, creating it or
// emptying it (permission bits 0666 under the process's mask).
OpenedFile OpenNewFile(const std::string& utf8_path);
// Commits what has been written to `file` (already flushed) to stable
// storage.
bool SyncFile(std::FILE* file);
// A readable dump of the calling thread's stack.
std::string CurrentStack();

// Reads the host's network interfaces. Returns the failure text the start-up
// check stops with ("GetInterfacesInfos fail get ...: reason"), or none.
Error ProbeInterfaces();
// Runs the start-up interface check: on failure writes the text to standard
// error and ends the process with status 2.
void GetInterfacesInfos();

// Finds the message-box function of the host, once, at program start (a
// no-op where the host has none).
void FindMessageBox();

// Shows the stop notice for `err` and returns once the user has seen it: a
// message box where the host has one, otherwise standard error.
void StopErrorHandle(const Error& err);

// Orderly stop: the process is ended from outside in a way that still lets
// it write out what it holds (the log records it buffers). These are Ctrl-C,
// SIGTERM and SIGHUP on POSIX hosts; on Windows the console's control events
// (Ctrl-C, Ctrl-Break, a closed console window, logoff, shutdown) and the end
// of the user's session; and a service stop, which the service's control
// handler reports through `RunOrderlyStop` or `StopOrderly`.
//
// Registers `action` as the work of an orderly stop and hooks the host's
// stop requests to it. Call once, early in the entry point. A stop request
// runs the action once and then ends the process as the request would have
// without the hook (a signal ends it by that signal, a console event with
// the console's status). A second request while the action runs ends the
// process at once, so a stuck action cannot keep it alive.
void OnOrderlyStop(std::function<void()> action);

// Runs the action of an orderly stop, once: a later or concurrent call waits
// until that one has finished and returns. For a caller that ends the
// process itself; a Windows service's control handler, on
// SERVICE_CONTROL_STOP or SERVICE_CONTROL_SHUTDOWN, reports
// SERVICE_STOP_PENDING, calls this, reports SERVICE_STOPPED and then lets
// the process end (or calls `StopOrderly`).
void RunOrderlyStop();

// Runs the action of an orderly stop (unless it has run already) and ends
// the process with `status`.
[[noreturn]] void StopOrderly(int status);

// Ends the process at once with `status`, after writing out the C library's
// buffered output: no destructors run under the feet of threads that still
// serve, and on Windows none of the libraries' own shutdown either.
[[noreturn]] void EndNow(int status);

#ifdef _WIN32
// UTF-8 to UTF-16 and back, for the Windows forms of this layer.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
// The system's text for a Windows error code ("error N" when it has none).
std::string SystemMessage(unsigned long code);
#endif

}  // namespace tarvex::utils
