// Curve25519 primitives: the X25519 Diffie-Hellman function (RFC 7748) and
// pure Ed25519 signatures (RFC 8032: no context, no pre-hashing).
//
// All 32-byte values (scalars, seeds, u-coordinates, public keys, shared
// secrets) are little-endian numbers. Work on secret data (the X25519 ladder,
// public-key derivation, signing) runs in constant time; only verification,
// which sees public data alone, may take data-dependent time.
#pragma once

#include <array>
#include <cstdint>

#include "rtl/RtlString.h"

using TQsBytes32 = std::array<uint8_t, 32>;

// Result := X25519(Scalar, U). The scalar is clamped, bit 255 of U is ignored
// and u-coordinates of p and above are taken modulo p. The all-zero result of
// a small-order U is returned as is: callers that must refuse it check it.
void X25519ScalarMult(TQsBytes32& Result, const TQsBytes32& Scalar, const TQsBytes32& U);

// The Ed25519 public key of a 32-byte private seed.
void Ed25519PublicKey(const TQsBytes32& Seed, TQsBytes32& PublicKey);

// The 64-byte signature R || S of Message. PublicKey must be that of Seed; it
// enters the hash unchanged.
TBytes Ed25519Sign(const TBytes& Message, const TQsBytes32& Seed, const TQsBytes32& PublicKey);

// True only for a valid signature of Message under PublicKey. False, never an
// exception, for a signature that is not 64 bytes, an S not below the group
// order L, an R or public key that is not the canonical encoding of a curve
// point, or a signature that does not match.
bool Ed25519Verify(const TBytes& Message, const TBytes& Signature, const TQsBytes32& PublicKey);
