// SPDX-License-Identifier: MIT
// Running the real executable: its standard output, standard error and
// exit status, under either name.
#pragma once

#include <sys/resource.h>

#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

// The kvshow executable under test: $KVSTORE_TOOL, or the build tree's.
std::string tool_path();

// Runs the tool started as `argv0` (a name or a path; a link named so is
// made beside the tool when needed) with `args`, feeding `input` on its
// standard input.  $KVSTORE_EMULATOR, when set, is a command that the tool
// runs under (qemu user emulation for cross builds).
RunResult run_tool(const std::string& argv0, const std::vector<std::string>& args,
                   const std::string& input = "");

// How the tool is started, beyond its words and its input text.
struct Launch {
    std::string input;               // standard input, as for run_tool
    std::string stdin_path;          // non-empty: this file (read-only) is standard input instead
    std::vector<int> closed;         // standard descriptors left closed: nothing is captured there
    std::vector<std::pair<int, rlim_t>> limits;  // resource limits of the tool (SIGXFSZ as by default)
    int timeout_seconds = 0;         // > 0: killed when still running then (status 128 + 9)
    uid_t uid = 0;                   // > 0: run as this user, in the group of that number (needs root)
};
RunResult run_tool(const std::string& argv0, const std::vector<std::string>& args,
                   const Launch& how);

// A loop block device over a file, detached at the end.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& backing_file);
    ~LoopDevice();
    bool ok() const { return !dev_.empty(); }
    const std::string& path() const { return dev_; }

private:
    std::string dev_;
};
