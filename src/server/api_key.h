#pragma once

#include <optional>
#include <string>
#include <string_view>

// A new API key: "qm_" and 32 bytes from the system's secure random source
// in base64url (43 characters). nullopt when no random bytes can be had.
std::optional<std::string> new_api_key();

// What the server stores in place of a key: its SHA-256 in lower-case hex.
// Keys are long and random, so a fast hash is enough to make a stolen store
// useless for logging in.
std::string key_hash(std::string_view key);
