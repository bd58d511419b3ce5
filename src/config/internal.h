// Inside the configuration module: what the decoder and the review of the
// decoded record share, so that both word their problems alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex::config {

// What a port should have been.
inline constexpr std::string_view kPortExpected =
    "a whole number from 1 to 65535 (0 or none for 3000)";

// A scalar's text for an error message, escaped and cut short.
std::string Snippet(std::string_view text);

// Edits that turn `a` into `b`, letter case aside: how near a misspelt key
// or mode is to a known one.
size_t Distance(std::string_view a, std::string_view b);

}  // namespace tarvex::config
