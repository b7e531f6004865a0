// OpenSSL set up ahead of this library's first use, for long-lived front ends to call when they start.
#pragma once

namespace mervel::crypto {

// Makes OpenSSL's one-time set-up: its initialisation and default library context, and what this
// library fetches from it on first use (both curve groups and the curve arithmetic of signing and
// verification). The extension modules call it when they are loaded, which keeps that set-up (which
// OpenSSL 3.0 does not always undo cleanly when it runs out of memory) out of every later call in a
// process that goes on after a failed call. The commands do not: a run that never signs or verifies
// never starts OpenSSL, and one that runs out of memory in the set-up ends there. False when
// OpenSSL ran out of memory; this library's calls then fail with std::bad_alloc. Calling it again
// does no harm.
bool prepare_openssl() noexcept;

}  // namespace mervel::crypto
