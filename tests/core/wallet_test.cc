/*
 * Tests key derivation, signing, signature verification, public-key decodability, hex key import
 * and addresses of core/wallet. Published vectors fix the public keys and deterministic
 * signatures. Bent signatures and messages, s pushed up by L, and small-order and non-canonical
 * keys probe when the verifier refuses. Decodability is held against verify_signature, so an
 * undecodable key gives the key error and a decodable one never does. Wallet::from_hex is pinned
 * down in its trimming, its order of checks and its exact error texts.
 */
#include "core/wallet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olvek::core {
namespace {

// These helpers unwrap with value(), so they are only given hex that is known to parse.
Hash32 h32(std::string_view hex) { return hash32_from_hex(hex).value(); }

// Copies as many bytes as the hex decodes to; every caller here passes 128 digits, filling the 64
// bytes that bent[63] and with_s_plus_l rely on.
Signature sig64(std::string_view hex) {
  Bytes b = from_hex(hex).value();
  Signature s;
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

Bytes bytes(std::string_view hex) { return from_hex(hex).value(); }

// All fields are hex text; an empty message decodes to no bytes.
struct Rfc8032Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1, 2, 3 and 1024.
const Rfc8032Vector kRfc8032[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
    {"test1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
     "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
     "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
     "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
     "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
     "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
     "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
     "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
     "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
     "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
     "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
     "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
     "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
     "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
     "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
     "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
     "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
     "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
     "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
     "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
     "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
     "c60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b"
     "5e8fcd4f681e30a6ac00a9704a188a03"},
};

// Each vector must give the listed public key and, since signing is deterministic, exactly the
// listed signature. Then one flipped bit in either the signature or the message must turn
// verification into invalid_signature and not into any other error.
TEST(WalletTest, Rfc8032VectorsSignAndVerify) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    SigningKey key(h32(v.seed));
    EXPECT_EQ(to_hex(key.public_key), v.public_key);
    Bytes message = bytes(v.message);
    Signature expected = sig64(v.signature);
    EXPECT_EQ(key.sign(message), expected);
    EXPECT_TRUE(verify_signature(key.public_key, message, expected).ok());

    Signature bent = expected;
    // Byte 63 is the last byte of s, the half that with_s_plus_l treats as bytes 32 to 63.
    bent[63] ^= 0x01;
    EXPECT_EQ(verify_signature(key.public_key, message, bent).error(), OlvekError::invalid_signature());
    Bytes altered = message;
    // test1 signs the empty message, which has no byte to flip, so one zero byte is appended
    // instead; otherwise the top bit of the middle byte flips.
    if (altered.empty()) {
      altered.push_back(0);
    } else {
      altered[altered.size() / 2] ^= 0x80;
    }
    EXPECT_EQ(verify_signature(key.public_key, altered, expected).error(), OlvekError::invalid_signature());
  }
}

// s + L names the same scalar as s; the verifier must still refuse it.
Signature with_s_plus_l(Signature sig) {
  // L is added to s as two 32-byte little-endian numbers, one byte at a time with the carry, and a
  // carry out of byte 63 is dropped. For example, if sig[32] is 0x20, the first step gives 0x20 +
  // 0xed = 0x10d, stores 0x0d and carries 1.
  static const Hash32 kL = h32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Each step sums at most 0xff + 0xff + 1 = 0x1ff, so after the shift the carry is 0 or 1.
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    carry += sig[32 + i] + kL[i];
    sig[32 + i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  return sig;
}

// The identity point as a key: [s]B - [k]A = [s]B for every message, so R =
// the identity and s = 0 verifies everywhere, and s = L would too if the
// range check were missing.
const Hash32 kIdentity = h32("0100000000000000000000000000000000000000000000000000000000000000");
// R is the identity encoding and s is zero.
const Signature kIdentitySignature = sig64(
    "0100000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000");

// The genuine test-1 signature and the identity forgery are each shown to verify first, so the
// refusal of their s + L forms can only come from the range check on s.
TEST(WalletTest, ScalarPlusGroupOrderIsRefused) {
  const auto& v = kRfc8032[0];
  Hash32 key = h32(v.public_key);
  Signature good = sig64(v.signature);
  // {} is test1's empty message.
  ASSERT_TRUE(verify_signature(key, {}, good).ok());
  EXPECT_EQ(verify_signature(key, {}, with_s_plus_l(good)).error(), OlvekError::invalid_signature());

  Bytes message = bytes("6d");
  ASSERT_TRUE(verify_signature(kIdentity, message, kIdentitySignature).ok());
  EXPECT_EQ(verify_signature(kIdentity, message, with_s_plus_l(kIdentitySignature)).error(),
            OlvekError::invalid_signature());
}

// The verdict of is_decodable_public_key, against an independent big-integer
// computation of whether (y^2 - 1) / (d y^2 + 1) is a square modulo p.
struct DecodeCase {
  const char* key;
  bool decodes;
};
// The top bit of the last byte is the sign bit, as each pair differing only there shows. Values of
// y at or above p occur among both the decoding and the non-decoding keys, so they are not refused
// by size alone.
const DecodeCase kDecodeCases[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},   // RFC 8032 test 1
    {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity
    {"0300000000000000000000000000000000000000000000000000000000000000", true},   // y = 3
    {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2
    {"0200000000000000000000000000000000000000000000000000000000000080", false},  // y = 2, sign bit
    {"0700000000000000000000000000000000000000000000000000000000000000", false},  // y = 7
    {"efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 2
    {"efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // y = p + 2, sign bit
    {"f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = p + 3
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = 2^255 - 1
    {"a54dca182530bb1d6d132cded6237b2ed91e3f721fcb1971174494d6493c9d5c", true},
    {"3460be31201e69fedaa0eee8b9997f5c7c2999fdafe593253cd654af4dfad714", false},
    {"27a0aeb3fee9232f8af2211f9ee491c5b10becb5563bfc1e6f93427ecbc8fe29", false},
    {"55e5cd8e46dc8ed4b7c2764d2a5a4d767706f85d8690024ad6bda3401be9c8cb", true},
    {"ccc935f6cd1f61226ae15338ae1a34004d33ba0d246ac04c81b1baf23e3bf9ee", false},
    {"f5f79f2b4934af87f5520b69b94b0d982e85bb55b672a872637acd7466fcb60e", true},
    {"0e8ff18463b0e4b2ba29703474f064ac68f700f5b02b3dc666f45bdeaa2ccaed", false},
    {"cd2b5157410e4dee4af2b34f430a073447de636c0e806c957ba684d6431fb5ea", false},
    {"d7424d09e15d024c5848f23d1fa6f7361d7f618d1532e70e20e2a6668de7f47e", false},
    {"8467e546d53ec8e2a1257bdb256c9b3e4fbb498146ef7030cbf9537252dccead", true},
    {"d764b6a32fbb09adeae109c4a997203975352b878b145c8a42d884cf4cfda72d", false},
    {"8e1d5dd92589082d852a7122873ee805add58942167a385286195c679f9c6994", true},
    {"e45b8ab1098012070961f37de436ddfdc99d6e75af6547cfb11b42072482dc53", false},
    {"1c2bc3907c9617eb5e5089e40186baa8a57d119e6fb65d00abc32af38e667f02", false},
    {"2e872d49cc15c90b999b772b4fc7a6fd4c914a16db4708752b0f1544b835c0e7", false},
    {"19097dfa8701e9232f21f2812687786976ebfcc327f5931765274ba9829b4406", false},
};

TEST(WalletTest, KeysThatDoNotDecodeGiveKeyErrorNeverInvalidSignature) {
  // The exact error verify_signature must give for a key that does not decode; comparing whole
  // errors also checks the kind.
  const OlvekError kNoPoint = OlvekError::key_error("signature error: Cannot decompress Edwards point");
  Bytes message = bytes("00");
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.key);
    Hash32 key = h32(c.key);
    EXPECT_EQ(is_decodable_public_key(key), c.decodes);
    // A decodable key may accept or refuse these two signatures, but a refusal must be
    // invalid_signature. An undecodable key must give kNoPoint for both, whatever the signature.
    for (const Signature& sig : {kIdentitySignature, sig64(kRfc8032[0].signature)}) {
      Result<void> r = verify_signature(key, message, sig);
      if (c.decodes) {
        if (!r.ok()) {
          EXPECT_EQ(r.error(), OlvekError::invalid_signature());
        }
      } else {
        EXPECT_EQ(r.error(), kNoPoint);
      }
    }
  }
}

// Small-order points, also in the encodings that RFC 8032 would refuse (y not
// reduced, x = 0 with the sign bit set). OpenSSL's verifier accepts the
// identity signature under each of them for some message, so each must count
// as decodable, or a valid signature would be reported as a key error.
TEST(WalletTest, DecodabilityAgreesWithTheVerifierOnNonCanonicalKeys) {
  const char* keys[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0, sign bit set
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = p + 1, sign bit
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // order 2, sign bit
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",  // order 4, other x
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = p, sign bit
  };
  for (const char* hex : keys) {
    SCOPED_TRACE(hex);
    Hash32 key = h32(hex);
    EXPECT_TRUE(is_decodable_public_key(key));
    int verified = 0;
    // The challenge differs with each message, so the identity signature verifies under a
    // small-order key only for some messages. Across 64 one-byte messages at least one must
    // verify, and every miss must still be invalid_signature.
    for (uint8_t i = 0; i < 64; ++i) {
      Bytes message = {i};
      Result<void> r = verify_signature(key, message, kIdentitySignature);
      if (r.ok()) {
        ++verified;
      } else {
        EXPECT_EQ(r.error(), OlvekError::invalid_signature());
      }
    }
    EXPECT_GT(verified, 0);
  }
}

// from_hex trims ASCII and Unicode whitespace, then reports an odd digit count first, then the
// first bad character, and only then a byte count other than 32.
TEST(WalletTest, FromHex) {
  const std::string seed = kRfc8032[0].seed;
  std::string upper = seed;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string with_g = seed;
  with_g[4] = 'g';
  struct Case {
    std::string text;
    const char* error;  // nullptr: restores the test-1 key
  };
  // Positions count bytes of the trimmed text, and a bad byte is shown as the code point of the
  // same number. With U+200B the text is 62 + 3 + 1 = 66 bytes, an even count, so the character
  // test is reached and byte E2 at position 62 is shown as U+00E2.
  const Case cases[] = {
      {seed, nullptr},
      {" " + seed + "\n", nullptr},
      {upper, nullptr},
      {"\t\r\n " + upper + " \t", nullptr},
      {"\xc2\xa0" + seed + "\xe3\x80\x80", nullptr},              // U+00A0 ... U+3000
      {"\xe2\x80\xa8\xe2\x80\x83" + seed + "\xc2\x85", nullptr},  // U+2028 U+2003 ... U+0085
      {seed.substr(1), "Odd number of digits"},
      {with_g.substr(1), "Odd number of digits"},  // the length is judged first
      {seed + "ab", "private key must be 32 bytes"},
      {seed.substr(2), "private key must be 32 bytes"},
      {"", "private key must be 32 bytes"},
      {" \n\xe2\x80\x89", "private key must be 32 bytes"},
      {with_g, "Invalid character 'g' at position 4"},
      {"  " + with_g, "Invalid character 'g' at position 4"},  // counted in the trimmed text
      {seed + "az", "Invalid character 'z' at position 65"},   // before the length test
      {seed.substr(0, 10) + "\t" + seed.substr(11), "Invalid character '\\t' at position 10"},
      {seed.substr(0, 10) + "'" + seed.substr(11), "Invalid character '\\'' at position 10"},
      {seed.substr(0, 10) + "\x7f" + seed.substr(11), "Invalid character '\\u{7f}' at position 10"},
      {seed.substr(0, 62) + "\xc3\xa9", "Invalid character '\xc3\x83' at position 62"},  // é: byte C3 as U+00C3
      {seed.substr(0, 62) + "\xe2\x80\x8b" + "0", "Invalid character '\xc3\xa2' at position 62"},  // U+200B is no space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Wallet> w = Wallet::from_hex(c.text);
    if (c.error) {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error(), OlvekError::key_error(c.error));
    } else {
      ASSERT_TRUE(w.ok()) << to_string(w.error());
      EXPECT_EQ(to_hex(w->public_key()), kRfc8032[0].public_key);
      // to_file gives back the lowercase seed whatever case or surrounding whitespace the input
      // had.
      EXPECT_EQ(w->to_file(), seed);
    }
  }
}

// Two generated wallets must differ, a wallet must come back from its own file text, and a
// signature must verify only under its signer's key.
TEST(WalletTest, GeneratedWalletsAreDistinctAndRestoreFromTheirFileText) {
  Wallet a = Wallet::generate();
  Wallet b = Wallet::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  Result<Wallet> restored = Wallet::from_hex(a.to_file());
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->public_key(), a.public_key());
  Bytes message = bytes("0102030405");
  Signature sig = a.signing_key.sign(message);
  EXPECT_TRUE(verify_signature(a.public_key(), message, sig).ok());
  EXPECT_EQ(verify_signature(b.public_key(), message, sig).error(), OlvekError::invalid_signature());
  // Copies share the key pair and sign alike.
  SigningKey copy = a.signing_key;
  EXPECT_EQ(copy.sign(message), sig);
}

// A default-constructed SigningKey must throw std::logic_error from sign instead of producing a
// signature.
TEST(WalletTest, AnEmptyKeyRefusesToSign) { EXPECT_THROW(SigningKey().sign({}), std::logic_error); }

// An address is "ovk1" followed by the 64 public-key digits, 68 characters in all. The prefix must
// match exactly in lowercase while the digits may be either case. Nothing is trimmed: a leading
// space with one digit dropped keeps the length at 68 and is still refused. Any other length is
// refused.
TEST(WalletTest, Addresses) {
  const std::string hex = kRfc8032[0].public_key;
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bad_digit = "ovk1" + hex;
  // Index 40 lies inside the hex digits, which start at index 4.
  bad_digit[40] = 'x';
  struct Case {
    std::string text;
    bool present;
  };
  const Case cases[] = {
      {"ovk1" + hex, true},        {"ovk1" + upper, true},           {"OVK1" + hex, false}, {"Ovk1" + hex, false},
      {"ovk2" + hex, false},       {"ovk1" + hex.substr(1), false},  // 67 characters
      {"ovk1" + hex + "0", false},                                   // 69 characters
      {bad_digit, false},          {" ovk1" + hex.substr(1), false}, {hex + "abcd", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Hash32> key = pubkey_from_address(c.text);
    ASSERT_EQ(key.has_value(), c.present);
    if (c.present) {
      EXPECT_EQ(to_hex(*key), hex);
      // Formatting back always gives lowercase digits, even when the parsed text was uppercase.
      EXPECT_EQ(address_from_pubkey(*key), "ovk1" + hex);
    }
  }
  Wallet w = Wallet::from_hex(kRfc8032[0].seed).value();
  EXPECT_EQ(w.address(), "ovk1" + hex);
  EXPECT_EQ(w.address().size(), 68u);
  EXPECT_EQ(pubkey_from_address(w.address()), w.public_key());
}

}  // namespace
}  // namespace olvek::core
