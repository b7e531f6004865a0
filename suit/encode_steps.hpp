// The entry steps of the manifest encoder (suit/encode.hpp): each writes two consecutive items (code
// and argument, key and value) into an array or map the caller opened. Not part of the library's
// interface: the encoder is made of them, and their tests check each entry's bytes.
#pragma once

#include "cbor/writer.hpp"
#include "suit/model.hpp"

namespace mervel {

// The command's code, then its argument.
void serialize_pair(cbor::Writer& out, const SuitCommand& command);
// The parameter's key, then its value. An image digest whose algorithm is not a supported digest
// writes nothing and fails with "{algorithm} for image-digest".
void write_entry(cbor::Writer& out, const SuitParameter& parameter);

}  // namespace mervel
