// SPDX-License-Identifier: MIT
// The kvstore command's own source, with its main() renamed, so that a
// test runs it in its process over the simulated flash devices.
#define main kvstore_command_main
#include "main.cc"
