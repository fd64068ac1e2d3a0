// The object stream codec: Go's encoding/gob format, byte for byte, driven by the record
// descriptions. One Encoder per direction of a connection writes, one Decoder reads.
#pragma once

#include "gob/codec.h"    // IWYU pragma: export
#include "gob/decoder.h"  // IWYU pragma: export
#include "gob/encoder.h"  // IWYU pragma: export
