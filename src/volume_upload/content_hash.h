// Content identity for the upload side. BLAKE3 digests, their hex form and object keys live in the
// volume client (downloads check the same hashes); these are their names here.
#pragma once

#include "volume_client/content_hash.h"

namespace vireo::volume_upload {

using volume_client::blake3;
using volume_client::blake3_hex;
using volume_client::blake3_subtree;
using volume_client::blake3_subtrees_supported;
using volume_client::Blake3Hasher;
using volume_client::Blake3Subtree;
using volume_client::ContentHash;
using volume_client::hash_hex;
using volume_client::is_blake3_subtree;
using volume_client::kContentHashBytes;
using volume_client::object_key_for;
using volume_client::parse_hash_hex;

}  // namespace vireo::volume_upload
