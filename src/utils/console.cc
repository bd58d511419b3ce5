/*
 * Writes a whole line with its newline to a C stream. On Windows, PrintLine first offers the line
 * to the console as UTF-16; a stream with no console behind it gets the UTF-8 bytes through fwrite
 * instead.
 */
#include "utils/console.h"

#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "utils/host.h"
#endif

namespace tarvex::utils {

#ifdef _WIN32
namespace {

bool WriteToConsole(std::FILE* stream, std::string_view line) {
  const intptr_t os_handle = _get_osfhandle(_fileno(stream));
  if (os_handle == -1) return false;
  HANDLE console = reinterpret_cast<HANDLE>(os_handle);
  DWORD mode = 0;
  // GetConsoleMode fails for a file or a pipe, which then takes the byte path.
  if (!GetConsoleMode(console, &mode)) return false;
  const std::wstring wide = Widen(line);
  // What the C library still holds must come out before this line.
  std::fflush(stream);
  DWORD written = 0;
  return WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()),
                       &written, nullptr) != 0;
}

}  // namespace
#endif

void PrintLine(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line += '\n';
#ifdef _WIN32
  if (WriteToConsole(stream, line)) return;
#endif
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace tarvex::utils
