/*
 * Checks the sealing of texts with AES-256-GCM under a key given in hexadecimal, and the hex
 * helpers beneath it. A sealed text is the hex form of a 12-byte nonce, the ciphertext and a
 * 16-byte tag. encrypt() reports a failure in its result, whereas decrypt() returns an empty text
 * and writes a log line, so the tests of decrypt() often look at the log as well.
 */
#include "ardentis/crypto/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "ardentis/log/logger.h"
#include "support/log_capture.h"

namespace ardentis::crypto {
namespace {

// 64 hex digits, that is the 32 bytes AES-256 needs.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kOtherKey = "f0e0d0c0b0a090807060504030201000f0e0d0c0b0a090807060504030201000";

// The lambda takes unsigned char because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(SecretTest, RoundTripWithFreshNonces) {
  Logger logger;
  testsupport::LogCapture log(logger);
  const std::string plain = R"({"name":"host","smtpPwd":"p@ss\"word"})";
  auto a = encrypt(plain, kKey);
  auto b = encrypt(plain, kKey);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(*a, *b);  // different nonces
  // The nonce and tag add 12 + 16 = 28 bytes, and hex doubles the total. For "abc" below that is 2
  // * (3 + 28) = 62.
  EXPECT_EQ(a->size(), 2 * (plain.size() + 28));
  EXPECT_EQ(decrypt(*a, kKey, logger), plain);
  EXPECT_EQ(decrypt(*b, kKey, logger), plain);
  EXPECT_TRUE(log.lines().empty());
}

TEST(SecretTest, ThreeLettersGiveSixtyTwoLowerCaseHexDigits) {
  auto enc = encrypt("abc", kKey);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->size(), 62u);
  EXPECT_TRUE(std::all_of(enc->begin(), enc->end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  // The nonce leads: decrypting with its first 24 characters changed breaks authentication.
  std::string changed = *enc;
  // Swaps in another valid hex digit that is sure to differ, so the failure comes from
  // authentication and not from hex decoding.
  changed[0] = changed[0] == '0' ? '1' : '0';
  Logger logger;
  testsupport::LogCapture log(logger);
  EXPECT_EQ(decrypt(changed, kKey, logger), "");
}

TEST(SecretTest, EmptyTextRoundTrips) {
  Logger logger;
  auto enc = encrypt("", kKey);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->size(), 56u);
  testsupport::LogCapture log(logger);
  EXPECT_EQ(decrypt(*enc, kKey, logger), "");
  // An empty result is also what a failed decryption gives, so the silent log is what proves
  // success here.
  EXPECT_TRUE(log.lines().empty());
}

TEST(SecretTest, UpperCaseHexIsAccepted) {
  Logger logger;
  auto enc = encrypt("settings", kKey);
  ASSERT_TRUE(enc.has_value());
  // Case is folded in the sealed text and in the key alike, for encrypting as well as decrypting.
  EXPECT_EQ(decrypt(upper(*enc), kKey, logger), "settings");
  EXPECT_EQ(decrypt(*enc, upper(kKey), logger), "settings");
  auto enc2 = encrypt("x", upper(kKey));
  ASSERT_TRUE(enc2.has_value());
  EXPECT_EQ(decrypt(*enc2, kKey, logger), "x");
}

// A published AES-256-GCM vector (no additional data): the layout nonce || ciphertext || tag.
TEST(SecretTest, DecryptsKnownVector) {
  Logger logger;
  const std::string key = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string sealed =
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c";
  const std::string plainHex =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  // The plaintext is binary, so it is compared in hex, which also keeps a failure message
  // readable.
  EXPECT_EQ(toHex(decrypt(sealed, key, logger)), plainHex);
}

TEST(SecretTest, DamagedOrForeignTextsGiveEmptyTextAndTheDecryptLine) {
  auto enc = encrypt("secret settings", kKey);
  ASSERT_TRUE(enc.has_value());
  std::string tamperedBody = *enc;
  // The first 24 digits are the nonce and the last 32 the tag. For these 15 letters the ciphertext
  // fills positions 24 to 53, so position 30 lies inside it.
  tamperedBody[30] = tamperedBody[30] == 'a' ? 'b' : 'a';
  std::string tamperedTag = *enc;
  tamperedTag.back() = tamperedTag.back() == '0' ? '1' : '0';
  struct Case {
    std::string name, text, key;
  };
  const Case cases[] = {
      {"other installation's key", *enc, kOtherKey},
      {"tampered ciphertext", tamperedBody, kKey},
      {"tampered tag", tamperedTag, kKey},
      {"truncated", enc->substr(0, enc->size() - 2), kKey},
      {"empty", "", kKey},
      {"shorter than the nonce", "0011223344", kKey},
      {"exactly a nonce", enc->substr(0, 24), kKey},
      {"odd length", enc->substr(0, enc->size() - 1), kKey},
      {"not hexadecimal", std::string(enc->size(), 'z'), kKey},
  };
  // A new logger for each case, so a line from an earlier case can't satisfy the check. Even texts
  // that are too short or not hex give the same authentication message, so the log doesn't tell
  // the kinds of damage apart.
  for (const auto& c : cases) {
    Logger logger;
    testsupport::LogCapture log(logger);
    EXPECT_EQ(decrypt(c.text, c.key, logger), "") << c.name;
    EXPECT_TRUE(
        log.contains("decrypt - Decrypt the data with error cipher: message authentication failed"))
        << c.name << ": " << log.joined();
  }
}

TEST(SecretTest, BadKeysAreReported) {
  auto enc = encrypt("abc", kKey);
  ASSERT_TRUE(enc.has_value());
  // In turn: empty, an odd number of digits, 31 bytes, 33 bytes, and the right length with digits
  // that are not hex.
  const std::string badKeys[] = {"", "abc", kKey.substr(0, 62), kKey + "00", "zz" + kKey.substr(2)};
  for (const auto& key : badKeys) {
    Logger logger;
    testsupport::LogCapture log(logger);
    EXPECT_EQ(decrypt(*enc, key, logger), "") << key;
    EXPECT_TRUE(log.contains("decrypt - Create a new Cipher Block from the key with error"))
        << key << ": " << log.joined();
    auto e = encrypt("abc", key);
    EXPECT_FALSE(e.has_value()) << key;
  }
  Logger logger;
  testsupport::LogCapture log(logger);
  decrypt(*enc, "abcd", logger);
  // The size in the message counts decoded bytes: the four digits "abcd" make 2.
  EXPECT_TRUE(log.contains("crypto/aes: invalid key size 2")) << log.joined();
}

TEST(SecretTest, GeneratedKeysAreFreshLowerCaseHex) {
  auto a = generateKeyHex();
  auto b = generateKeyHex();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  // Decoding and encoding again gives lower-case digits, so equality shows that the key was
  // lower-case hex from the start.
  EXPECT_EQ(*a, toHex(*fromHex(*a)));
  auto enc = encrypt("k", *a);
  ASSERT_TRUE(enc.has_value());
  Logger logger;
  EXPECT_EQ(decrypt(*enc, *a, logger), "k");
}

TEST(SecretTest, HexDecoding) {
  // The length 3 is given because the text starts with a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(*fromHex("00ff7F"), std::string("\x00\xff\x7f", 3));
  EXPECT_EQ(fromHex("abc").error(), "encoding/hex: odd length hex string");
  EXPECT_EQ(fromHex("0g").error(), "encoding/hex: invalid byte: U+0067 'g'");
}

}  // namespace
}  // namespace ardentis::crypto
