#include "log/links.h"

#include <system_error>

#include "utils/host.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tarvex::log::testing {

namespace fs = std::filesystem;

#ifdef _WIN32

bool HostMakesLinks() {
  static const bool makes_links = [] {
    const fs::path dir =
        fs::temp_directory_path() /
        ("tarvex-link-probe-" + std::to_string(utils::ProcessId()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    const bool made = utils::MakeSymlink("target", (dir / "link").string());
    fs::remove_all(dir, ec);
    return made;
  }();
  return makes_links;
}

std::string LinkTarget(const fs::path& link) {
  // The C++ library of this build cannot read links; the system resolves
  // one when it is opened, and names the file it reached.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return {};
  }
  HANDLE file = CreateFileW(
      link.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  wchar_t final_path[4096];
  const DWORD n =
      GetFinalPathNameByHandleW(file, final_path, 4096, FILE_NAME_NORMALIZED);
  CloseHandle(file);
  if (n == 0 || n >= 4096) return {};
  return fs::path(std::wstring(final_path, n)).filename().string();
}

#else

// Every POSIX host that runs these tests makes links.
bool HostMakesLinks() { return true; }

std::string LinkTarget(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

#endif

}  // namespace tarvex::log::testing
