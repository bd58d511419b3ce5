#include "utils/host.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <io.h>
#include <process.h>
#include <lmcons.h>
#else
#include <execinfo.h>
#include <pwd.h>
#include <unistd.h>
#endif

namespace tarvex::utils {

#ifdef _WIN32

std::string Narrow(std::wstring_view w) {
  const int len = static_cast<int>(w.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), len, nullptr, 0, nullptr,
                              nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, w.data(), len, out.data(), n, nullptr,
                        nullptr);
  }
  return out;
}

std::wstring Widen(std::string_view utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), n);
  }
  return out;
}

std::string SystemMessage(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg = n > 0 && text != nullptr
                        ? Narrow(std::wstring_view(text, n))
                        : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) {
    msg.pop_back();
  }
  return msg;
}

namespace {

// The Windows C runtime buffers standard error whenever it is not a console
// (a file or a pipe), so log records would show only at exit, and not at all
// when the process is ended from outside. Every other host leaves it
// unbuffered; this runs before the entry point, ahead of any output.
[[maybe_unused]] const bool kStderrUnbuffered = [] {
  return std::setvbuf(stderr, nullptr, _IONBF, 0) == 0;
}();

}  // namespace

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) {
    args.push_back(Narrow(std::wstring_view(wide[i], wcslen(wide[i]))));
  }
  LocalFree(wide);
  return args;
}

std::string HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return {};
  return Narrow(std::wstring_view(buf, n));
}

std::string UserName() {
  // The account name with its domain, as "DOMAIN\user", when the system
  // knows it; the file-name rule turns the backslash into an underscore.
  wchar_t buf[UNLEN + 1];
  DWORD n = UNLEN + 1;
  if (!GetUserNameW(buf, &n) || n == 0) return {};
  std::string user = Narrow(std::wstring_view(buf, n - 1));
  wchar_t dom[256];
  DWORD dn = GetEnvironmentVariableW(L"USERDOMAIN", dom, 256);
  if (dn > 0 && dn < 256) return Narrow(std::wstring_view(dom, dn)) + "\\" + user;
  return user;
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
  std::string dir = Narrow(std::wstring_view(buf, n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) {
    dir.pop_back();
  }
  return dir;
}

bool MakeSymlink(const std::string& target, const std::string& link_path) {
  // The C++ library of this build has no symbolic links on Windows. Windows
  // grants them to administrators and, in developer mode, to anyone asking
  // with the unprivileged flag (which hosts older than Windows 10 1703
  // reject as an invalid parameter). A link's target is resolved by the
  // system's path rules, so it takes backslashes.
  std::wstring wide_target = Widen(target);
  for (wchar_t& c : wide_target) {
    if (c == L'/') c = L'\\';
  }
  const std::wstring wide_link = Widen(link_path);
  if (!CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      (GetLastError() != ERROR_INVALID_PARAMETER ||
       !CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(), 0))) {
    return false;
  }
  // Some hosts (Wine among them) report success without making a link.
  const DWORD attributes = GetFileAttributesW(wide_link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

OpenedFile OpenNewFile(const std::string& utf8_path) {
  const std::wstring wide = Widen(utf8_path);
  OpenedFile opened;
  errno = 0;
  SetLastError(ERROR_SUCCESS);
  opened.file = _wfopen(wide.c_str(), L"w+b");
  if (opened.file != nullptr) return opened;
  opened.error = errno;
  // The C runtime names a full table of its own streams EMFILE, but maps
  // most of the system's shortages to EINVAL; the system's code tells them.
  switch (GetLastError()) {
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_WORKING_SET_QUOTA:
    case ERROR_PAGEFILE_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
      opened.shortage = true;
      if (opened.error != EMFILE) opened.error = ENOMEM;
      break;
    default:
      opened.shortage = opened.error == EMFILE || opened.error == ENFILE ||
                        opened.error == ENOMEM;
  }
  return opened;
}

bool SyncFile(std::FILE* file) { return _commit(_fileno(file)) == 0; }

std::string CurrentStack() {
  void* frames[64];
  USHORT n = CaptureStackBackTrace(1, 64, frames, nullptr);
  std::string out;
  char line[64];
  for (USHORT i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "  #%u %p\n", static_cast<unsigned>(i),
                  frames[i]);
    out += line;
  }
  return out;
}

#else

int ProcessId() { return static_cast<int>(getpid()); }

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string HostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return {};
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::string UserName() {
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 &&
      result != nullptr && result->pw_name != nullptr) {
    return result->pw_name;
  }
  const char* env = std::getenv("USER");
  return env != nullptr ? env : "";
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

bool MakeSymlink(const std::string& target, const std::string& link_path) {
  return symlink(target.c_str(), link_path.c_str()) == 0;
}

OpenedFile OpenNewFile(const std::string& utf8_path) {
  OpenedFile opened;
  errno = 0;
  opened.file = std::fopen(utf8_path.c_str(), "w+b");
  if (opened.file != nullptr) return opened;
  opened.error = errno;
  opened.shortage = opened.error == EMFILE || opened.error == ENFILE ||
                    opened.error == ENOMEM || opened.error == ENOBUFS;
  return opened;
}

bool SyncFile(std::FILE* file) { return fsync(fileno(file)) == 0; }

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function; the caller wants to see from its own frame on.
  for (int i = 1; i < n; ++i) {
    out += "  ";
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

#endif

}  // namespace tarvex::utils
