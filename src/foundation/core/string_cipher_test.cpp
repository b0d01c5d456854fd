/*
 * Tests the hand-over cipher against fixed vectors and against the openssl command line, which
 * gets only a key worked out here by HashKeyHex and an IV from IvHex, never the cipher's own
 * derivation. Helpers build key texts from passwords (KeyHexOfPassword), plaintext of any length
 * (Plain) and the body without its nonce (Body); OpenSsl writes its input to a temporary file and
 * returns what the command prints. The tail test rebuilds the partial-block steps from
 * single-block openssl decryptions, and later tests cover fresh nonces, a wrong key, hex parsing
 * and each check of KeyTextProblem in order.
 */
#include "foundation/core/string_cipher.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/core/utils.h"

namespace korvane {
namespace {

// A 46-character password, as a 128-digit key text gives.
constexpr std::string_view kPassword = "Korvane network key: forty-six ASCII chars ok.";
// The key text of kPassword: HexAndKeyTexts asserts that KeyFromHex gives kPassword back, and the
// fixed vectors depend on this key.
constexpr std::string_view kKeyHex =
    "53323979646D46755A5342755A58523362334A724947746C65546F675A6D397964486B7463326C344945465451"
    "306C4A49474E6F59584A7A494739724C673D3D";
// A fixed nonce makes the output deterministic, so vectors compare byte for byte.
constexpr TCipherNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8};

std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Base64 of the password, each character as two upper-case hex digits; Base64 characters are
// ASCII, so every pair stays in HexToStr's one-byte range.
std::string KeyHexOfPassword(std::string_view password) {
  std::string hex;
  for (unsigned char c : Base64Encode(password)) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", c);
    hex += buf;
  }
  return hex;
}

// Repeats one ASCII sentence and cuts it to n bytes, so every length has fixed text.
std::string Plain(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "The quick brown fox jumps over the lazy dog. ";
  return s.substr(0, n);
}

// The AES key as the format defines it, worked out here without the cipher's own code.
std::string HashKeyHex(std::string_view password) {
  // Hashes the password bytes directly, the path a 46-character password takes because it is not
  // 16 UTF-16 units.
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d);
  std::string key(reinterpret_cast<const char*>(d), 20);
  key.append(reinterpret_cast<const char*>(d), 12);
  return Hex(key);
}

std::string IvHex(const TCipherNonce& n) {
  // Nonce then 8 zero bytes, as 32 hex digits for openssl's -iv.
  return Hex(std::string(reinterpret_cast<const char*>(n.data()), 8)) + std::string(16, '0');
}

// Runs the openssl command line on the input bytes and returns what it writes.
std::string OpenSsl(const std::string& args, std::string_view input) {
  namespace fs = std::filesystem;
  // The name carries the process id; the file is removed once the command ends, before a failing
  // exit status is reported.
  const fs::path in = fs::temp_directory_path() / ("cipher_in_" + std::to_string(::getpid()));
  std::ofstream(in, std::ios::binary)
      .write(input.data(), static_cast<std::streamsize>(input.size()));
  const std::string cmd = "openssl " + args + " -in " + in.string();
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) throw std::runtime_error("openssl cannot run");
  std::string out;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  const int rc = ::pclose(f);
  fs::remove(in);
  if (rc != 0) throw std::runtime_error("openssl failed: " + cmd);
  return out;
}

std::string Body(const std::string& cipher_text) {
  // Drops the 8-byte nonce so that only the body is compared with openssl's output.
  return Base64Decode(cipher_text).substr(8);
}

TEST(StringCipher, OwnVectors) {
  const std::string pw16 = KeyHexOfPassword("sixteen chars pw");
  struct TCase {
    std::string key;
    std::size_t length;
    std::string_view expected;
  };
  // Lengths sit at the branch edges: 0 (empty text), 1 and 15 (CFB-8), 16 and 32 (CBC only), 17,
  // 31, 33 and 100 (a partial tail); the last case takes the unhashed 16-character key path.
  const TCase cases[] = {
      {std::string(kKeyHex), 0, ""},
      {std::string(kKeyHex), 1, "AQIDBAUGBwia"},
      {std::string(kKeyHex), 15, "AQIDBAUGBwiaDBybrJXrRwdB6GywMhE="},
      {std::string(kKeyHex), 16, "AQIDBAUGBwhwGtFcMhNhDuKRHMLgfP+f"},
      {std::string(kKeyHex), 17, "AQIDBAUGBwgewQuqy7wKh3OIeMUTAR2FcA=="},
      {std::string(kKeyHex), 31, "AQIDBAUGBwgDcr2S5rcPEIE27dGIb8r9cBrRXDITYQ7ikRzC4Hz/"},
      {std::string(kKeyHex), 32, "AQIDBAUGBwhwGtFcMhNhDuKRHMLgfP+fcOAKB82frtTQZ9d0eWvKLw=="},
      {std::string(kKeyHex), 33, "AQIDBAUGBwhwGtFcMhNhDuKRHMLgfP+fu2A0XJjhEly0uZ0PiTsym3A="},
      {std::string(kKeyHex), 100,
       "AQIDBAUGBwhwGtFcMhNhDuKRHMLgfP+fcOAKB82frtTQZ9d0eWvKL/0Wfr3fwkAsskppAr/CFYaVIv6p+PlvGXhL"
       "2lGjIKrzhK1WlE2TrDyxQ/9hsFEDCEPFEtUsoAk946uUyjKgSulVokwo"},
      {pw16, 20, "AQIDBAUGBwiB2toTOJBzCOiOWQ4SsgWpmpzwIg=="},
  };
  for (const auto& c : cases) {
    const std::string plain = Plain(c.length);
    const std::string enc = EncryptStr(c.key, plain, kNonce);
    EXPECT_EQ(enc, c.expected) << "length " << c.length;
    // Each vector must also decrypt back, and a non-empty one must decode to exactly 8 nonce bytes
    // more than the plaintext.
    EXPECT_EQ(DecryptStr(c.key, enc), plain) << "length " << c.length;
    if (c.length > 0) {
      EXPECT_EQ(Base64Decode(enc).size(), 8 + c.length);
    }
  }
}

TEST(StringCipher, WholeBlocksAreCbcAndShortTextsCfb8AsOpensslComputesThem) {
  const std::string key = HashKeyHex(kPassword);
  const std::string iv = IvHex(kNonce);
  // Below one block the body must equal openssl's CFB-8 output.
  for (std::size_t n : {1, 5, 15}) {
    const std::string plain = Plain(n);
    const std::string ours = Hex(Body(EncryptStr(kKeyHex, plain, kNonce)));
    EXPECT_EQ(ours, Hex(OpenSsl("enc -aes-256-cfb8 -nopad -K " + key + " -iv " + iv, plain))) << n;
  }
  // Whole blocks must equal plain CBC, with -nopad because the body adds no padding.
  for (std::size_t n : {16, 32, 96}) {
    const std::string plain = Plain(n);
    const std::string ours = Hex(Body(EncryptStr(kKeyHex, plain, kNonce)));
    EXPECT_EQ(ours, Hex(OpenSsl("enc -aes-256-cbc -nopad -K " + key + " -iv " + iv, plain))) << n;
  }
  // The 16-character password is its own key, in UTF-16LE, without hashing.
  const std::string pw16 = "sixteen chars pw";
  std::string utf16;
  // Each ASCII character followed by a zero byte is its UTF-16LE form, the key of the 16-character
  // path.
  for (char ch : pw16) utf16 += std::string{ch, '\0'};
  const std::string plain = Plain(32);
  EXPECT_EQ(Hex(Body(EncryptStr(KeyHexOfPassword(pw16), plain, kNonce))),
            Hex(OpenSsl("enc -aes-256-cbc -nopad -K " + Hex(utf16) + " -iv " + iv, plain)));
}

// The partial last block, read back step by step as the format lays it out: the leading blocks
// are plain CBC; Y decrypts with V to Q' (Q and the tail of Z); Z decrypts with V to the last
// full block. Every AES step is openssl's.
TEST(StringCipher, TailCaseDecryptsByAnIndependentReadingOfItsSteps) {
  const std::string key = HashKeyHex(kPassword);
  const std::string iv_hex = IvHex(kNonce);
  const std::string iv =
      std::string(reinterpret_cast<const char*>(kNonce.data()), 8) + std::string(8, '\0');
  auto xor16 = [](std::string a, std::string_view b) {
    for (int i = 0; i < 16; ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
    return a;
  };
  auto aes_decrypt = [&](std::string_view block) {
    return OpenSsl("enc -d -aes-256-ecb -nopad -K " + key, block);
  };
  for (std::size_t n : {17, 31, 33, 47, 100}) {
    const std::string plain = Plain(n);
    const std::string body = Body(EncryptStr(kKeyHex, plain, kNonce));
    ASSERT_EQ(body.size(), n);
    // k is the partial length and lead the plain-CBC bytes before the last full block; e.g. n =
    // 100 gives k = 4 and lead = 80, so Y is body[80..96) and Z's stored part is body[96..100),
    // while n = 17 gives lead 0.
    const std::size_t k = n % 16, lead = (n / 16 - 1) * 16;
    std::string got;
    if (lead > 0) {
      const std::string lead_plain = plain.substr(0, lead);
      ASSERT_EQ(Hex(body.substr(0, lead)),
                Hex(OpenSsl("enc -aes-256-cbc -nopad -K " + key + " -iv " + iv_hex, lead_plain)));
      got =
          OpenSsl("enc -d -aes-256-cbc -nopad -K " + key + " -iv " + iv_hex, body.substr(0, lead));
    }
    // V is the last cipher block of the lead, or the raw IV (nonce plus 8 zero bytes) when there
    // is no lead.
    const std::string v = lead > 0 ? body.substr(lead - 16, 16) : iv;
    const std::string y = body.substr(lead, 16);
    const std::string q_prime = xor16(aes_decrypt(y), v);
    // Z is its k stored bytes followed by the rest of Q'; decrypting Z and XORing with V gives the
    // last full block, and Q''s first k bytes are the tail.
    const std::string z = body.substr(lead + 16, k) + q_prime.substr(k);
    got += xor16(aes_decrypt(z), v) + q_prime.substr(0, k);
    EXPECT_EQ(got, plain) << n;
  }
}

TEST(StringCipher, RoundTripsFreshNoncesAndSizes) {
  // An empty plaintext gives an empty text both ways, with no nonce written.
  EXPECT_EQ(EncryptStr(kKeyHex, ""), "");
  EXPECT_EQ(DecryptStr(kKeyHex, ""), "");
  const std::string five = EncryptStr(kKeyHex, "hello");
  // 5 bytes plus 8 nonce bytes make 13, which Base64 writes as 20 characters ending in two pad
  // signs; 16 and 20 bytes decode to 24 and 28.
  EXPECT_EQ(five.size(), 20u);
  EXPECT_TRUE(five.ends_with("==")) << five;
  EXPECT_EQ(Base64Decode(EncryptStr(kKeyHex, Plain(16))).size(), 24u);
  EXPECT_EQ(Base64Decode(EncryptStr(kKeyHex, Plain(20))).size(), 28u);
  std::set<std::string> seen;
  for (std::size_t n = 0; n <= 70; ++n) {
    const std::string plain = Plain(n);
    const std::string a = EncryptStr(kKeyHex, plain), b = EncryptStr(kKeyHex, plain);
    EXPECT_EQ(DecryptStr(kKeyHex, a), plain);
    // Two encryptions of one text differ by their nonce; the empty text is skipped because it has
    // none.
    if (n > 0) {
      EXPECT_NE(a, b) << "the nonce is not fresh";
    }
  }
  // Multi-byte UTF-8 passes through as bytes, and the body length counts bytes, not characters.
  const std::string cyrillic = "Касса №1: продажа, сдача 150 ₸";
  EXPECT_EQ(DecryptStr(kKeyHex, EncryptStr(kKeyHex, cyrillic)), cyrillic);
}

TEST(StringCipher, AWrongKeyGivesOtherBytesThatTheCallerCannotParse) {
  const std::string json = R"({"Settings":{"db_driver":"PG","db_password":"secret"},"ofdList":[]})";
  const std::string enc = EncryptStr(kKeyHex, json);
  const std::string other = KeyHexOfPassword("Another network's key, also forty-six chars.!");
  // Decrypting with another valid key still succeeds with a body of the same length, so the wrong
  // key shows only in the content; for this JSON the parse of that content fails.
  const std::string dec = DecryptStr(other, enc);
  EXPECT_EQ(dec.size(), json.size());
  EXPECT_NE(dec, json);
  boost::system::error_code ec;
  boost::json::parse(dec, ec);
  EXPECT_TRUE(ec.failed());
}

TEST(StringCipher, HexAndKeyTexts) {
  // An odd final digit is ignored; the empty text gives an empty result.
  EXPECT_EQ(HexToStr("41421"), "AB");
  EXPECT_EQ(HexToStr("6162"), "ab");
  EXPECT_EQ(HexToStr(""), "");
  EXPECT_EQ(HexToStr("C4"), "\xC3\x84");  // code 0xC4 is the character U+00C4
  EXPECT_THROW(HexToStr("4G"), std::invalid_argument);
  EXPECT_EQ(KeyFromHex(kKeyHex), kPassword);
  // A key text that is not hex fails in HexToStr before any encryption.
  EXPECT_THROW(EncryptStr("ZZ", "text"), std::invalid_argument);
  EXPECT_THROW(DecryptStr(kKeyHex, "not base64!"), std::invalid_argument);
  // Base64 of 4 bytes is shorter than the nonce and throws, like text that is not Base64.
  EXPECT_THROW(DecryptStr(kKeyHex, Base64Encode("1234")), std::invalid_argument);
}

// Each check of a key text, in its order, named by what it says.
TEST(StringCipher, KeyTextProblemNamesTheCheckThatFails) {
  const auto hex = [](std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) out += {kDigits[c >> 4], kDigits[c & 15]};
    return out;
  };
  const std::string password47(47, 'k');
  // '~' (0x7E) is the highest accepted character; 47 or 48 'k' still give 64 Base64 characters,
  // hence 128 digits, so only the password check catches them; pairs of 'f' are code 0xFF, which
  // HexToStr turns into two UTF-8 bytes; \x01 is below 0x20, so those 46 bytes count as non-ASCII.
  struct {
    std::string key;
    std::string says;  // a part of the answer; empty: accepted
  } cases[] = {
      {std::string(kKeyHex), ""},
      {hex(Base64Encode(std::string(46, '~'))), ""},
      {std::string(kKeyHex).substr(2), "is 126 characters long, not 128"},
      {std::string(kKeyHex) + "00", "is 130 characters long"},
      {std::string(kKeyHex).substr(0, 127) + "g", "not hexadecimal digits"},
      {std::string(128, 'f'), "does not spell a Base64 text"},  // codes above 127
      {std::string(128, '2'), "does not spell a Base64 text"},  // '"' is no Base64 character
      {hex(Base64Encode(password47)), "decodes to 47 bytes, not a password of 46"},
      {hex(Base64Encode(std::string(48, 'k'))), "decodes to 48 bytes, not a password of 46"},
      {hex(Base64Encode(std::string(45, 'k') + "\x01")), "46 non-ASCII bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Guards the table itself: only the length cases may have other than 128 digits, so every
    // other case reaches a later check.
    ASSERT_EQ(c.key.size() == 128, c.says.find("characters long") == std::string::npos);
    const std::string problem = KeyTextProblem(c.key);
    if (c.says.empty())
      EXPECT_EQ(problem, "");
    else
      EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    // No answer may contain the key text it was given.
    EXPECT_EQ(problem.find(c.key), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane
