// The host layer: the few things that differ between operating systems.
//
// Each operation has a POSIX form and a Windows form; nothing above this
// layer includes a system header of its own for these.
#pragma once

#include <cstdio>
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
// Opens the file at a UTF-8 path for reading and writing, creating it or
// emptying it (permission bits 0666 under the process's mask).
std::FILE* OpenNewFile(const std::string& utf8_path);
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

#ifdef _WIN32
// UTF-8 to UTF-16 and back, for the Windows forms of this layer.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
// The system's text for a Windows error code ("error N" when it has none).
std::string SystemMessage(unsigned long code);
#endif

}  // namespace tarvex::utils
