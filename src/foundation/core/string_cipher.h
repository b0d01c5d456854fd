// The text cipher of the settings hand-over between instances: AES-256 under a key given as
// hexadecimal text, written as Base64 of an 8-byte nonce followed by a body exactly as long as
// the plaintext. Every instance of a network must read what the others write, so the format is
// fixed byte for byte; there is no padding and no integrity check (a wrong key gives other
// bytes, which the caller's parse then refuses).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

using TCipherNonce = std::array<unsigned char, 8>;

// Base64 of nonce + body; an empty plaintext gives an empty text. The nonce is drawn fresh.
std::string EncryptStr(std::string_view key_hex, std::string_view plain);
// The same with a given nonce (for fixed test vectors).
std::string EncryptStr(std::string_view key_hex, std::string_view plain, const TCipherNonce& nonce);
// The plaintext bytes. Throws std::invalid_argument on text that is not Base64, on a body without
// its nonce and on a key text that is not hexadecimal.
std::string DecryptStr(std::string_view key_hex, std::string_view cipher_text);

// The password behind a key text: HexToStr, then Base64-decoded.
std::string KeyFromHex(std::string_view key_hex);
// What is wrong with a key text, empty when nothing is: it must be 128 hexadecimal digits that
// spell a Base64 text, which decodes to a password of 46 ASCII characters. Names the first
// check that fails (length, hexadecimal digits, Base64, the password's length), never the key.
std::string KeyTextProblem(std::string_view key_hex);
// Two hex digits per character, read from the start; a final single digit is ignored. Codes
// above 127 become their UTF-8 form. Throws std::invalid_argument on a pair that is not hex.
std::string HexToStr(std::string_view hex);

// The 32-byte AES key of a password: UTF-16LE of a 16-character password, else SHA-1 of its
// UTF-8 bytes followed by the digest's first 12 bytes.
std::array<unsigned char, 32> CipherKeyFromPassword(std::string_view password);

}  // namespace korvane
