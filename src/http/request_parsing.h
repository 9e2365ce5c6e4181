#pragma once
// Pieces of a snapshot request that come from the client and are checked before use.

#include <string>
#include <string_view>

// Decodes an "Authorization: Basic <base64>" header value (scheme in any letter case).
// False for another scheme, bad base64 or a missing ":"; user and password are then empty.
bool DecodeBasicAuthorization(std::string_view header, std::string& user, std::string& password);

// Equality whose running time depends only on the lengths, not on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Splits "/<camera>/<resource>": one leading "/" is dropped, the camera name runs to the
// next "/", the resource is the rest (it may hold further "/"). False when the path is
// empty or has no "/" after the camera name.
bool SplitSnapshotPath(std::string_view path, std::string& camera, std::string& resource);
