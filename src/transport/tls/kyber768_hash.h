// The symmetric primitives of Kyber768 (round 3), on libcrypto's SHA-3 family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace lantrel::kyber768::detail {

// Inputs: the pieces hashed one after the other, as if concatenated.
using Inputs = std::initializer_list<std::span<const uint8_t>>;

// Each function returns false when libcrypto fails (the algorithm cannot be
// fetched, a context cannot be made, a digest call fails); the output is then
// unspecified and must not be used.

// hashH: SHA3-256 of the inputs.
[[nodiscard]] bool hashH(std::span<uint8_t, 32> out, Inputs in);
// hashG: SHA3-512 of the inputs.
[[nodiscard]] bool hashG(std::span<uint8_t, 64> out, Inputs in);
// xof: the first out.size() bytes of SHAKE-128 of the inputs.
[[nodiscard]] bool xof(std::span<uint8_t> out, Inputs in);
// prf: the first out.size() bytes of SHAKE-256 of the inputs (also the KDF).
[[nodiscard]] bool prf(std::span<uint8_t> out, Inputs in);

// xofBlockBytes: the SHAKE-128 rate, the unit in which matrix sampling asks for output.
inline constexpr size_t xofBlockBytes = 168;

// failDigestsAfterForTesting: makes every digest call on this thread fail once
// `calls` further calls have succeeded; a negative value turns failures off.
// Tests use it to show that each libcrypto failure surfaces as an error.
void failDigestsAfterForTesting(int calls);

// digestCallsForTesting: how many digests this thread has asked for so far.
// libcrypto 3.0 allocates a provider context each time a digest starts;
// tests use the count to show that nothing else allocates.
uint64_t digestCallsForTesting();

}  // namespace lantrel::kyber768::detail
