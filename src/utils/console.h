// Lines for the person at the console.
//
// The program's own words to its user (the start-up summary, configuration
// problems, the login outcome, the stop notice where no box can be shown)
// go to standard output or standard error as whole UTF-8 lines, apart from
// the log records and whatever the log thresholds say.
//
//   utils::PrintLine(stdout, "local proxy: http://127.0.0.1:3000");
#pragma once

#include <cstdio>
#include <string_view>

namespace tarvex::utils {

// Writes `text` and a newline to `stream` in one piece and flushes it. A
// Windows console shows bytes in its own code page, which garbles anything
// beyond ASCII, so a line bound for one is handed over as UTF-16 instead;
// a file or a pipe gets UTF-8 as everywhere else. Errors are ignored: a
// service has no console at all.
void PrintLine(std::FILE* stream, std::string_view text);

}  // namespace tarvex::utils
