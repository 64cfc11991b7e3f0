// `tavrik-wsbridge dev-cert`: a self-signed certificate and its key for a developer's own
// machine, with the SHA-256 a page pins it by for WebTransport, so no public certificate is
// needed to try the bridge in a browser.
#pragma once

#include <cstdio>
#include <span>

namespace tavrik_wsbridge::bridge {

// args[0] is the command's name ("tavrik-wsbridge dev-cert"), the options follow. Writes
// cert.pem and key.pem into --out and prints where, until when, the certificate's hash and how
// to use it; exit code 0, 2 for a usage error, 1 when the files cannot be written ("Error:
// <chain>" on standard error).
int run_dev_cert_command(std::span<const char* const> args);

// The same, writing to `out` and `err` instead of the standard streams.
int run_dev_cert_command(std::span<const char* const> args, std::FILE* out, std::FILE* err);

}  // namespace tavrik_wsbridge::bridge
