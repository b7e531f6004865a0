// OpenSSL set up ahead of this library's first use, for the front ends to call when they start.
#pragma once

namespace mervel::crypto {

// Makes OpenSSL's one-time set-up: its initialisation and default library context, and what this
// library fetches from it on first use (both curves, the HMAC, SHA-2, and the curve arithmetic of
// signing and verification). Called when a front end starts (the programs' main, the extension modules'
// initialisation), it keeps that set-up, which OpenSSL 3.0 does not always undo cleanly when it runs
// out of memory, out of every later call. False when OpenSSL ran out of memory; this library's calls
// then fail with std::bad_alloc. Calling it again does no harm.
bool prepare_openssl() noexcept;

}  // namespace mervel::crypto
