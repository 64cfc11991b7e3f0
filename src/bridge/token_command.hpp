// `tavrik-wsbridge token`: mints a connect token with the bridge's key, for operators and for
// testing a deployment; the game's web backend mints its own the same way.
#pragma once

#include <cstdio>
#include <span>

namespace tavrik_wsbridge::bridge {

// args[0] is the command's name ("tavrik-wsbridge token"), the options follow. Prints the
// token and a newline; exit code 0, 2 for a usage error, 1 when the key cannot be used
// ("Error: <chain>" on standard error).
int run_token_command(std::span<const char* const> args);

// The same, writing to `out` and `err` instead of the standard streams.
int run_token_command(std::span<const char* const> args, std::FILE* out, std::FILE* err);

}  // namespace tavrik_wsbridge::bridge
