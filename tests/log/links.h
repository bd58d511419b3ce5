// Reading the per-severity links that the logger makes next to its files, on
// hosts with symbolic links and on hosts without them (Wine, and Windows
// outside developer mode, where the logger goes on without its links).
#pragma once

#include <filesystem>
#include <string>

namespace tarvex::log::testing {

// Why a check of the links themselves cannot run on this host.
inline constexpr char kNoLinks[] =
    "this host makes no symbolic links (Wine, or Windows outside developer "
    "mode), and the logger goes on without them: the links are not checked";

// Whether the host layer makes symbolic links on this host.
bool HostMakesLinks();

// The name of the file that `link` leads to; empty when `link` is no link.
std::string LinkTarget(const std::filesystem::path& link);

}  // namespace tarvex::log::testing
