// Pieces of the status page kept in files of their own.
#pragma once

#include <string_view>

namespace tarvex::status {

// The script functions that draw the plots of the last 15 minutes into the
// page's SVG elements: `plots(history)` with the `history` of
// /status.json.
std::string_view PlotsScript();

}  // namespace tarvex::status
