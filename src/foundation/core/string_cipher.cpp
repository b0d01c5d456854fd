/*
 * Implements the hand-over cipher on one AES-256 block function from OpenSSL, with the chaining
 * done here by hand: plaintext shorter than a block uses CFB-8, whole blocks use CBC, and a
 * partial last block is folded into the last full one so the body stays as long as the plaintext.
 * Every call first turns the key text into a password (HexToStr, then Base64 decoding) and the
 * password into 32 key bytes (CipherKeyFromPassword). The chaining value starts as the 8 nonce
 * bytes followed by 8 zero bytes. KeyTextProblem runs the same key path step by step to report the
 * first step that fails.
 */
#include "foundation/core/string_cipher.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "foundation/core/utils.h"

namespace korvane {

namespace {

using TBlock = std::array<unsigned char, 16>;

// One AES-256 block operation (ECB of a single block, no padding): the block function that the
// chaining below is built on.
class TAesBlock {
 public:
  // One context per direction; padding is off because every call feeds exactly 16 bytes and must
  // get 16 back, with no final block.
  TAesBlock(const std::array<unsigned char, 32>& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ ||
        EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1)
      throw std::runtime_error("AES set-up failed");
  }
  // ECB keeps no state between calls, so one context serves every block of a message and each call
  // is independent.
  TBlock operator()(const TBlock& in) const {
    TBlock out{};
    int len = 0;
    // Anything but 16 output bytes would leave zeros in the block, so it is treated as a failure.
    if (EVP_CipherUpdate(ctx_.get(), out.data(), &len, in.data(), 16) != 1 || len != 16)
      throw std::runtime_error("AES block failed");
    return out;
  }

 private:
  struct TFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, TFree> ctx_;
};

// Callers must have 16 readable bytes at b.
TBlock Xor(const TBlock& a, const unsigned char* b) {
  TBlock r{};
  for (int i = 0; i < 16; ++i) r[i] = a[i] ^ b[i];
  return r;
}

TBlock Load(const unsigned char* p) {
  TBlock b{};
  std::memcpy(b.data(), p, 16);
  return b;
}

// The initial chaining value: the nonce fills bytes 0..7 and bytes 8..15 stay zero.
TBlock IvOf(const unsigned char* nonce) {
  TBlock iv{};
  std::memcpy(iv.data(), nonce, 8);
  return iv;
}

// -1 marks a character that is not hex; letters of either case are accepted.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-16 code units of UTF-8 text, or nothing when the text is not UTF-8.
std::optional<std::vector<char16_t>> Utf16Of(std::string_view s) {
  std::vector<char16_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the sequence length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4;
    // anything else, including a stray continuation byte, or a sequence running past the end,
    // makes the text not UTF-8.
    const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      // Each following byte must be 10xxxxxx and adds its low six bits.
      if ((d >> 6) != 2) return std::nullopt;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Code points past 0xFFFF take two units; e.g. U+1F600 becomes 0xF600 after the subtraction,
    // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::array<unsigned char, 32> KeyOf(std::string_view key_hex) {
  return CipherKeyFromPassword(KeyFromHex(key_hex));
}

}  // namespace

std::string HexToStr(std::string_view hex) {
  std::string out;
  // Reads pairs while two digits remain, so an odd last digit is dropped; a pair that is not hex
  // throws before anything is returned.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("key text is not hexadecimal");
    const int code = hi * 16 + lo;
    // Codes below 0x80 are one byte, others their two-byte UTF-8 form; e.g. "C4" gives 0xC3 0x84.
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

std::string KeyFromHex(std::string_view key_hex) {
  return Base64Decode(HexToStr(key_hex));
}

// The checks follow the order the key is used, so each may assume the earlier ones passed. With
// 128 digits all below 0x80, HexToStr yields 64 characters; 64 Base64 characters hold 46 bytes as
// 15 full groups plus one group with two pad signs.
std::string KeyTextProblem(std::string_view key_hex) {
  constexpr std::size_t kDigits = 128, kPasswordSize = 46;
  if (key_hex.size() != kDigits)
    return "is " + std::to_string(key_hex.size()) + " characters long, not " +
           std::to_string(kDigits) + " hexadecimal digits";
  if (!std::all_of(key_hex.begin(), key_hex.end(), [](char c) { return HexDigit(c) >= 0; }))
    return "holds characters that are not hexadecimal digits";
  std::string password;
  // Any exception from decoding is reported as not Base64, and the message is rebuilt so the key
  // text never appears in it.
  try {
    password = KeyFromHex(key_hex);
  } catch (const std::exception&) {
    return "is hexadecimal but does not spell a Base64 text";
  }
  // Printable ASCII only, 0x20 through 0x7E; control bytes and bytes from 0x80 fail.
  const bool ascii = std::all_of(password.begin(), password.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  // Length and ASCII are reported together, so one message gives both the size and whether
  // non-ASCII bytes were seen.
  if (password.size() != kPasswordSize || !ascii)
    return "spells Base64 text that decodes to " + std::to_string(password.size()) +
           (ascii ? "" : " non-ASCII") + " bytes, not a password of " +
           std::to_string(kPasswordSize) + " ASCII characters";
  return {};
}

std::array<unsigned char, 32> CipherKeyFromPassword(std::string_view password) {
  std::array<unsigned char, 32> key{};
  // A password of exactly 16 UTF-16 units is its own key, each unit low byte first, e.g. "a" gives
  // 0x61 0x00; a character past 0xFFFF counts as two units.
  if (const auto units = Utf16Of(password); units && units->size() == 16) {
    for (std::size_t i = 0; i < 16; ++i) {
      key[2 * i] = static_cast<unsigned char>((*units)[i] & 0xFF);
      key[2 * i + 1] = static_cast<unsigned char>((*units)[i] >> 8);
    }
    return key;
  }
  // Every other password, including text that is not UTF-8, is hashed: the 20 SHA-1 bytes, then
  // digest bytes 0..11 again to make 32.
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  std::memcpy(key.data(), digest, 20);
  std::memcpy(key.data() + 20, digest, 12);
  return key;
}

std::string EncryptStr(std::string_view key_hex, std::string_view plain) {
  TCipherNonce nonce{};
  // A new nonce per call makes two encryptions of the same text differ.
  RandomBytes(nonce);
  return EncryptStr(key_hex, plain, nonce);
}

std::string EncryptStr(std::string_view key_hex, std::string_view plain,
                       const TCipherNonce& nonce) {
  // The key is built before the empty-plaintext return, so a key text that is not hexadecimal
  // throws even for an empty plaintext.
  const TAesBlock encrypt(KeyOf(key_hex), true);
  if (plain.empty()) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(plain.data());
  const std::size_t len = plain.size();
  // Nonce in bytes 0..7, then a body exactly as long as the plaintext.
  std::string out(8 + len, '\0');
  auto* c = reinterpret_cast<unsigned char*>(out.data()) + 8;
  std::memcpy(out.data(), nonce.data(), 8);
  TBlock chain = IvOf(nonce.data());
  if (len < 16) {
    // CFB-8: the register shifts in each cipher byte.
    for (std::size_t i = 0; i < len; ++i) {
      // Each byte costs a full AES call of which only the first output byte is used.
      c[i] = p[i] ^ encrypt(chain)[0];
      std::memmove(chain.data(), chain.data() + 1, 15);
      chain[15] = c[i];
    }
    return Base64Encode(out);
  }
  // With a partial tail the last full block is held back from plain CBC; e.g. 33 bytes give full 2
  // and tail 1, so one block goes through CBC and the next 17 bytes through the tail step, while
  // 32 bytes give two CBC blocks and no tail step.
  const std::size_t full = len / 16, tail = len % 16;
  const std::size_t cbc_blocks = tail == 0 ? full : full - 1;
  for (std::size_t b = 0; b < cbc_blocks; ++b) {
    chain = encrypt(Xor(chain, p + 16 * b));
    std::memcpy(c + 16 * b, chain.data(), 16);
  }
  if (tail != 0) {
    // The last full block and the partial one share the chaining value V.
    const unsigned char* pn = p + 16 * cbc_blocks;
    // Z = E(V xor Pn); Q is Z with its first tail bytes replaced by the partial plaintext; Y = E(V
    // xor Q). Writing Y whole and only Z's first tail bytes keeps the body at the plaintext
    // length, since the rest of Z lives on inside Q. E.g. 17 bytes: V is the IV, Y fills body
    // bytes 0..15 and Z[0] is byte 16.
    const TBlock z = encrypt(Xor(chain, pn));
    TBlock q = z;
    std::memcpy(q.data(), pn + 16, tail);
    const TBlock y = encrypt(Xor(chain, q.data()));
    std::memcpy(c + 16 * cbc_blocks, y.data(), 16);
    std::memcpy(c + 16 * cbc_blocks + 16, z.data(), tail);
  }
  return Base64Encode(out);
}

std::string DecryptStr(std::string_view key_hex, std::string_view cipher_text) {
  // The key is built before the empty check, so a key text that is not hexadecimal throws even for
  // an empty cipher text.
  const auto key = KeyOf(key_hex);
  if (cipher_text.empty()) return {};
  const std::string bytes = Base64Decode(cipher_text);
  // Eight bytes or fewer is a nonce with no body, which EncryptStr never writes, since an empty
  // plaintext gives an empty text.
  if (bytes.size() <= 8) throw std::invalid_argument("cipher text without a body");
  const auto* c = reinterpret_cast<const unsigned char*>(bytes.data()) + 8;
  const std::size_t len = bytes.size() - 8;
  std::string out(len, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  TBlock chain = IvOf(reinterpret_cast<const unsigned char*>(bytes.data()));
  if (len < 16) {
    // CFB-8 decrypts with the encrypting block function and shifts in the received cipher byte, so
    // the register takes the same values as during encryption.
    const TAesBlock encrypt(key, true);
    for (std::size_t i = 0; i < len; ++i) {
      p[i] = c[i] ^ encrypt(chain)[0];
      std::memmove(chain.data(), chain.data() + 1, 15);
      chain[15] = c[i];
    }
    return out;
  }
  const TAesBlock decrypt(key, false);
  const std::size_t full = len / 16, tail = len % 16;
  const std::size_t cbc_blocks = tail == 0 ? full : full - 1;
  for (std::size_t b = 0; b < cbc_blocks; ++b) {
    const TBlock ci = Load(c + 16 * b);
    const TBlock pi = Xor(decrypt(ci), chain.data());
    std::memcpy(p + 16 * b, pi.data(), 16);
    // CBC chains on the cipher block, not on the recovered plaintext.
    chain = ci;
  }
  if (tail != 0) {
    const unsigned char* y = c + 16 * cbc_blocks;
    // Decrypting Y and XORing with V gives back Q: its first tail bytes are the partial plaintext
    // and the rest are Z's bytes from tail on, so Z is rebuilt from the stored tail bytes plus the
    // rest of Q, and decrypting Z with the same V gives the last full block.
    const TBlock q = Xor(decrypt(Load(y)), chain.data());
    TBlock z = q;
    std::memcpy(z.data(), y + 16, tail);
    const TBlock pn = Xor(decrypt(z), chain.data());
    std::memcpy(p + 16 * cbc_blocks, pn.data(), 16);
    std::memcpy(p + 16 * cbc_blocks + 16, q.data(), tail);
  }
  return out;
}

}  // namespace korvane
