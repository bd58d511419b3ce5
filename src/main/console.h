// What the program tells the person who started it, beside its log records.
//
// Standard output gets a short summary once the configuration is read
// (version and mode, where the local proxy, the node servers and the status
// page listen, where the logs go) and a line whenever the login outcome
// changes. Standard error gets one plain line for every configuration
// problem, whatever the log thresholds.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "utils/error.h"

namespace tarvex::console {

// "config: KEY: VALUE: expected WHAT; OUTCOME" on standard error.
void ReportProblem(const config::Problem& problem);

// The problem of an unusable token key, or none when `err` is empty.
// `configured` is the file's key and `env` the environment's; the key
// itself is never shown, only its length.
std::optional<config::Problem> SecurityKeyProblem(
    const Error& err, std::string_view configured,
    std::optional<std::string_view> env, std::string_view mode);

// The start-up summary on standard output.
void PrintSummary(const config::ClientConfig& cfg);

// Reports the outcome of a login attempt when it differs from the last one:
// success, or the failure's text with what happens next (another attempt
// after `retry`, or the stop when `fatal`).
void ReportLogin(const Error& err, bool fatal, std::chrono::milliseconds retry);

}  // namespace tarvex::console
