// CBOR encoding (RFC 8949, shortest heads, definite lengths) of the manifest model and of the
// envelope. A failure is an UnsupportedAlgorithm error: "{algorithm} for image-digest".
//
// Every record has a serialiser writing one complete item into a cbor::Writer (the entries of
// command lists and parameter maps are written by the steps of suit/encode_steps.hpp). Maps are written in model order, never sorted. A command list is always
// written as CborBstr of its FlatSequence. A serialiser that cannot write its value records the
// failure in the writer (the first one wins) and the entry operations report it once, returning no
// bytes. Encoding is a pure function of the record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "cbor/writer.hpp"
#include "suit/error.hpp"
#include "suit/model.hpp"

namespace mervel {

// The bstr-wrapped SUIT_Manifest: byte-string head, then the manifest map.
std::expected<Bytes, Error> try_encode_manifest(const SuitManifest& manifest);
// As try_encode_manifest, for manifests the reader accepted; a failure is an internal fault.
Bytes encode_manifest(const SuitManifest& manifest);
// Tag 107, {2: bstr(SUIT_Authentication), 3: bstr(SUIT_Manifest)}.
std::expected<Bytes, Error> try_encode_envelope(const SuitEnvelope& envelope);

// A failure of the CBOR encoder. The sink is an in-memory buffer, which never refuses bytes, so
// every failure is a serialiser's: "{algorithm} for image-digest", "{algorithm} for SuitDigest".
using CborError = cbor::Error;

// CborBstr of a value: a byte string holding the complete encoding of the value (a bstr .cbor
// item). The value is encoded in place and its bytes are moved once to make room for the head, which
// costs what copying a separate buffer would, without allocating one per wrapped item. When the inner
// value fails, nothing of it remains and the failure's message is the writer's, unchanged.
template <class T>
struct CborBstr {
    const T& value;
};
template <class T>
CborBstr(const T&) -> CborBstr<T>;

// A command list as one array of 2n items: each command's code followed by its argument.
struct FlatSequence {
    const CommandList& commands;
};

// The integers of set_version: an array of signed integers.
struct SetVersion {
    const std::vector<std::int64_t>& value;
};

void encode(cbor::Writer& out, const SuitManifest& manifest);
void encode(cbor::Writer& out, const SuitCommon& common);
void encode(cbor::Writer& out, const SuitDigest& digest);
void encode(cbor::Writer& out, const SuitVersionMatch& match);
void encode(cbor::Writer& out, const FlatSequence& sequence);
void encode(cbor::Writer& out, const SetVersion& set_version);
// An array of bstr(SuitDigest), then each block as a byte string holding it.
void encode(cbor::Writer& out, const SuitAuthentication& authentication);
void encode(cbor::Writer& out, const SuitEnvelope& envelope);

// An envelope around a manifest already encoded: `manifest` is the bstr-wrapped SUIT_Manifest,
// written as it is.
struct EncodedEnvelope {
    const SuitAuthentication& authentication;
    std::span<const std::uint8_t> manifest;
};
void encode(cbor::Writer& out, const EncodedEnvelope& envelope);

template <class T>
void encode(cbor::Writer& out, const CborBstr<T>& wrapped) {
    const std::size_t start = out.begin_wrapped();
    encode(out, wrapped.value);
    if (out.failed()) {
        out.truncate(start);
        return;
    }
    out.end_wrapped(start);
}

}  // namespace mervel
