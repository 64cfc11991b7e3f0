// What the shim settles before it binds anything: its configuration from the command line and
// the --config file, the bridge URL checked, a route that would send the client's datagrams
// back to the shim itself refused, and the connect token read.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "cli.hpp"
#include "shim/config.hpp"

namespace tavrik_wsbridge::shim {

// The environment variable a connect token may be given in instead of --token-file.
inline constexpr const char* TOKEN_VARIABLE = "TAVRIK_WSSHIM_TOKEN";

// The configuration the shim runs from, or how the program must exit: help and version, and
// code 2 for every value refused, by the parser, by Config::from_cli or here:
// - a --bridge that is not a ws:// or wss:// URL;
// - an upstream that is one of the shim's own sockets, seen from a bridge on this machine (or
//   the shim's own non-loopback address from anywhere): the bridge would relay every datagram
//   straight back to the shim;
// - a token that cannot be read, is empty or holds what no header may carry, or is given both
//   in --token-file and in `token_from_environment` (the TOKEN_VARIABLE's value, when set).
std::expected<Config, cli::Exit> configure(std::span<const char* const> args,
                                           std::optional<std::string> token_from_environment);

}  // namespace tavrik_wsbridge::shim
