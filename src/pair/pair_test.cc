#include "pair/pair.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/random.h"

namespace quillora::pair {
namespace {

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A fixed pairing between one PC and one phone. Every expected value below
// was computed with Python's `cryptography` package (ECDH, HKDF) and the
// standard hmac/hashlib modules, not with this code.
struct Vector {
  static constexpr const char* kPCKey = "ya-p2EW6dRZrXCFXZ7HWk05Qw9s26JsSe4piKxIPZyE";
  static constexpr const char* kPhoneKey = "fX3F9x6yndr4DWIUYy7q4D2QWK8fttIu2AuttivBpTQ";
  static constexpr const char* kPCPublic =
      "BGD-1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p-2eQP-EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk";
  static constexpr const char* kPhonePublic =
      "BOrSGFkBGeiHaykUb_icphdwxO27-X04zjhe0oHYprIwKK9hKB_TXi-nACUjrMhaQpywbuZkgyU4n1nt_OFAUUE";
  static constexpr const char* kPCID = "b18b86ce1389e46d";
  static constexpr const char* kPCFingerprint = "sYuGzhOJ5G3oeqSl";
  static constexpr const char* kPhoneID = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kKeyHex = "635ba10fc3899b8aced6f633d52b30eb4927ed6cdcb8bc61d42e2bf1ced46d70";
  static constexpr const char* kKeyB64 = "Y1uhD8OJm4rO1vYz1Ssw60kn7WzcuLxh1C4r8c7UbXA";
  static constexpr const char* kCheck = "9957";
  static constexpr int64_t kTime = 1700000000000;
  static constexpr const char* kBody = R"({"code":"4006381333931"})";
  static constexpr const char* kSignature = "rZCS35mGLOs7DiU3foWJcrgO-dwkIUfZ-0-H7Mn5RLc";
};

// ---- base64url ----------------------------------------------------------

TEST(Base64URL, EncodesAndDecodesKnownTexts) {
  struct Row {
    std::string bytes, text;
  };
  const Row rows[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg"},   {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}, {std::string("\x00\x10\x83", 3), "ABCD"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(EncodeBase64URL(row.bytes), row.text);
    Result<std::string> back = DecodeBase64URL(row.text);
    ASSERT_TRUE(back.ok()) << row.text << ": " << back.status().message();
    EXPECT_EQ(*back, row.bytes);
  }
}

TEST(Base64URL, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 7) {
    std::string bytes = all.substr(256 - n);
    std::string text = EncodeBase64URL(bytes);
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    Result<std::string> back = DecodeBase64URL(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64URL, RefusesEverythingOutsideTheUnpaddedURLAlphabet) {
  struct Row {
    std::string text, error;
  };
  const Row rows[] = {
      {"Zg==", "illegal base64 data at input byte 2"},   // padding
      {"Zm9v+A", "illegal base64 data at input byte 4"}, // standard alphabet
      {"a/bc", "illegal base64 data at input byte 1"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9v\n", "illegal base64 data at input byte 4"},
      {"Zm9v\r\nYg", "illegal base64 data at input byte 4"},
      {std::string("Zm\0v", 4), "illegal base64 data at input byte 2"},
      {"Zm\xc3\xa9", "illegal base64 data at input byte 2"},
      {"Z", "illegal base64 data at input byte 0"},       // one character cannot hold a byte
      {"Zm9vY", "illegal base64 data at input byte 4"},
  };
  for (const Row& row : rows) {
    Result<std::string> got = DecodeBase64URL(row.text);
    ASSERT_FALSE(got.ok()) << row.text;
    EXPECT_EQ(got.status().message(), row.error) << row.text;
  }
}

TEST(Base64URL, AcceptsNonZeroUnusedBitsLikeGo) {
  // "Zh" differs from "Zg" only in the four bits that fall off the end.
  Result<std::string> got = DecodeBase64URL("Zh");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "f");
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("xbc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

// ---- Keys -----------------------------------------------------------------

TEST(Keys, FixedKeyGivesTheIndependentlyComputedPublicPoint) {
  Result<PrivateKey> pc = DecodeKey(Vector::kPCKey);
  ASSERT_TRUE(pc.ok()) << pc.status().message();
  EXPECT_EQ(EncodeKey(*pc), Vector::kPCKey);
  EXPECT_EQ(PublicB64(*pc), Vector::kPCPublic);
  EXPECT_EQ(PublicKeyBytes(*pc), *DecodeBase64URL(Vector::kPCPublic));
  EXPECT_EQ(PCIDOf(PublicKeyBytes(*pc)), Vector::kPCID);
  EXPECT_EQ(Fingerprint(PublicKeyBytes(*pc)), Vector::kPCFingerprint);

  Result<PrivateKey> phone = DecodeKey(Vector::kPhoneKey);
  ASSERT_TRUE(phone.ok());
  EXPECT_EQ(PublicB64(*phone), Vector::kPhonePublic);
}

TEST(Keys, NewKeysAreDistinctAndSurviveTheStoredForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    Result<PrivateKey> key = NewKey();
    ASSERT_TRUE(key.ok()) << key.status().message();
    std::string text = EncodeKey(*key);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(PublicB64(*key).size(), 87u);
    EXPECT_EQ(PublicKeyBytes(*key)[0], '\x04');
    Result<PrivateKey> back = DecodeKey(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(PublicB64(*back), PublicB64(*key));
    EXPECT_TRUE(seen.insert(text).second);
  }
}

TEST(Keys, ScalarBoundsOfTheGroupOrder) {
  const std::string n = FromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  const std::string n_minus_1 = FromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
  const std::string n_plus_1 = FromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552");
  const std::string one = Repeat('\0', 31) + '\x01';
  // The generator itself is the public key of scalar 1.
  const std::string generator_b64 =
      "BGsX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU";

  Result<PrivateKey> key_one = DecodeKey(EncodeBase64URL(one));
  ASSERT_TRUE(key_one.ok());
  EXPECT_EQ(PublicB64(*key_one), generator_b64);
  EXPECT_TRUE(DecodeKey(EncodeBase64URL(n_minus_1)).ok());

  struct Row {
    const char* name;
    std::string text, error;
  };
  const Row rows[] = {
      {"zero", EncodeBase64URL(Repeat('\0', 32)), "invalid P-256 private key"},
      {"n", EncodeBase64URL(n), "invalid P-256 private key"},
      {"n+1", EncodeBase64URL(n_plus_1), "invalid P-256 private key"},
      {"all ones", EncodeBase64URL(Repeat('\xff', 32)), "invalid P-256 private key"},
      {"31 bytes", EncodeBase64URL(one.substr(1)), "invalid P-256 private key"},
      {"33 bytes", EncodeBase64URL('\0' + one), "invalid P-256 private key"},
      {"empty", "", "invalid P-256 private key"},
      {"padded", std::string(Vector::kPCKey) + "=", "illegal base64 data at input byte 43"},
      {"standard alphabet", "ya+p2EW6dRZrXCFXZ7HWk05Qw9s26JsSe4piKxIPZyE", "illegal base64 data at input byte 2"},
  };
  for (const Row& row : rows) {
    Result<PrivateKey> got = DecodeKey(row.text);
    ASSERT_FALSE(got.ok()) << row.name;
    EXPECT_EQ(got.status().message(), row.error) << row.name;
  }
}

// ---- Identifiers ------------------------------------------------------------

TEST(Identifiers, KnownReductionsOfSha256) {
  EXPECT_EQ(Fingerprint("abc"), "ungWv48Bz-pBQUDe");
  EXPECT_EQ(PCIDOf("abc"), "ba7816bf8f01cfea");
}

TEST(Identifiers, NewIDIsSixteenRandomURLCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 16u);
    Result<std::string> bytes = DecodeBase64URL(id);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), 12u);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

// ---- HKDF, derivation, check number ------------------------------------------

TEST(Hkdf, RFC5869TestCases) {
  struct Row {
    const char* name;
    std::string ikm, salt, info;
    size_t length;
    const char* okm_hex;
  };
  std::string ikm2, salt2, info2;
  for (int i = 0x00; i < 0x50; ++i) ikm2.push_back(static_cast<char>(i));
  for (int i = 0x60; i < 0xb0; ++i) salt2.push_back(static_cast<char>(i));
  for (int i = 0xb0; i < 0x100; ++i) info2.push_back(static_cast<char>(i));
  const Row rows[] = {
      {"1: basic", Repeat('\x0b', 22), FromHex("000102030405060708090a0b0c"), FromHex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2: long inputs", ikm2, salt2, info2, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3: no salt, no info", Repeat('\x0b', 22), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(HexLower(Hkdf(row.ikm, row.salt, row.info, row.length)), row.okm_hex) << row.name;
  }
}

TEST(Derive, BothSidesGetTheIndependentlyComputedKey) {
  Result<PrivateKey> pc = DecodeKey(Vector::kPCKey);
  Result<PrivateKey> phone = DecodeKey(Vector::kPhoneKey);
  ASSERT_TRUE(pc.ok() && phone.ok());

  Result<std::string> on_pc = Derive(*pc, Vector::kPhonePublic, Vector::kPhoneID, Vector::kPCID);
  ASSERT_TRUE(on_pc.ok()) << on_pc.status().message();
  Result<std::string> on_phone = Derive(*phone, Vector::kPCPublic, Vector::kPhoneID, Vector::kPCID);
  ASSERT_TRUE(on_phone.ok()) << on_phone.status().message();

  EXPECT_EQ(HexLower(*on_pc), Vector::kKeyHex);
  EXPECT_EQ(*on_phone, *on_pc);
  EXPECT_EQ(EncodeBase64URL(*on_pc), Vector::kKeyB64);
  EXPECT_EQ(CheckNumber(*on_pc), Vector::kCheck);
  EXPECT_EQ(Sign(*on_pc, "POST", "/api/scan", Vector::kTime, Vector::kBody), Vector::kSignature);

  // The info binds the key to both identities.
  Result<std::string> other_phone = Derive(*pc, Vector::kPhonePublic, "f123456789abcdef0123456789abcdef", Vector::kPCID);
  ASSERT_TRUE(other_phone.ok());
  EXPECT_NE(*other_phone, *on_pc);
}

TEST(Derive, FreshKeysAgree) {
  Result<PrivateKey> pc = NewKey();
  Result<PrivateKey> phone = NewKey();
  ASSERT_TRUE(pc.ok() && phone.ok());
  const std::string pc_id = PCIDOf(PublicKeyBytes(*pc));
  const std::string phone_id = RandomHex(16);
  Result<std::string> a = Derive(*pc, PublicB64(*phone), phone_id, pc_id);
  Result<std::string> b = Derive(*phone, PublicB64(*pc), phone_id, pc_id);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(*a, *b);
}

TEST(Derive, RefusesEverythingButAnUncompressedCurvePoint) {
  Result<PrivateKey> pc = DecodeKey(Vector::kPCKey);
  ASSERT_TRUE(pc.ok());
  const std::string point = *DecodeBase64URL(Vector::kPhonePublic);
  const std::string x = point.substr(1, 32);
  const bool y_odd = (static_cast<uint8_t>(point[64]) & 1) != 0;
  std::string off_curve = point;
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);
  std::string hybrid = point;
  hybrid[0] = static_cast<char>(y_odd ? 0x07 : 0x06);
  std::string standard_alphabet = Vector::kPhonePublic;
  for (char& c : standard_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;

  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"compressed point", EncodeBase64URL(std::string(1, y_odd ? '\x03' : '\x02') + x)},
      {"hybrid form", EncodeBase64URL(hybrid)},
      {"not on the curve", EncodeBase64URL(off_curve)},
      // A point of the curve (x = 5) with p added to x: the same point
      // spelled a second way.
      {"x not below p", "BP____8AAAABAAAAAAAAAAAAAAABAAAAAAAAAAAAAAAERZJDuapYGAb-kTvOmYF63hHKUDxk2aPFM0FcCDJI-8w"},
      {"infinity, one zero byte", EncodeBase64URL(std::string(1, '\0'))},
      {"infinity as zero coordinates", EncodeBase64URL('\x04' + Repeat('\0', 64))},
      {"64 bytes", EncodeBase64URL(point.substr(0, 64))},
      {"66 bytes", EncodeBase64URL(point + '\x01')},
      {"empty", ""},
      {"hexadecimal", HexLower(point)},
      {"padded", std::string(Vector::kPhonePublic) + "="},
      {"standard alphabet", standard_alphabet},
  };
  for (const Row& row : rows) {
    Result<std::string> got = Derive(*pc, row.text, Vector::kPhoneID, Vector::kPCID);
    ASSERT_FALSE(got.ok()) << row.name;
    EXPECT_EQ(got.status().message(), "bad phone key") << row.name;
  }
  // The same point with x = 5 written canonically is accepted.
  EXPECT_TRUE(Derive(*pc, "BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAFRZJDuapYGAb-kTvOmYF63hHKUDxk2aPFM0FcCDJI-8w",
                     Vector::kPhoneID, Vector::kPCID)
                  .ok());
  EXPECT_FALSE(Derive(PrivateKey(), Vector::kPhonePublic, Vector::kPhoneID, Vector::kPCID).ok());
}

TEST(CheckNumber, FourDigitsWithLeadingZeros) {
  // Expected digits computed with Python's hmac module.
  struct Row {
    const char* key_hex;
    const char* digits;
  };
  const Row rows[] = {
      {"361232f7b53e4e746df96ac7645b74a929ab190680a42177f430a7e2eed3623f", "0004"},
      {"c108c1d2fbcd17d87ed25096980f4dd0c838d89085173f817f5550ab0b609044", "0099"},
      {"acf6bb284c6a9b3d06406f998c53dd0805822857c26d447a845d8ee4ad071ead", "0521"},
      {Vector::kKeyHex, Vector::kCheck},
  };
  for (const Row& row : rows) {
    const std::string key = FromHex(row.key_hex);
    EXPECT_EQ(CheckNumber(key), row.digits);
    EXPECT_EQ(CheckNumber(key), CheckNumber(key));
  }
}

// ---- Signatures -------------------------------------------------------------

TEST(Sign, SignedBytesOfAScan) {
  const std::string bytes = SignedBytes("POST", "/api/scan", 1700000000000, "abc");
  EXPECT_EQ(bytes, "POST\n/api/scan\n1700000000000\nabc");
  EXPECT_EQ(bytes.size(), 32u);
  EXPECT_EQ(SignedBytes("post", "/api/scan", 1700000000000, "abc"), bytes);
  EXPECT_EQ(SignedBytes("GET", "/api/status", -5, ""), "GET\n/api/status\n-5\n");
}

TEST(Sign, IsTheHmacOfTheSignedBytes) {
  const std::string key = FromHex(Vector::kKeyHex);
  const std::string body = "body\nwith\0bytes";
  for (const char* method : {"POST", "post", "Post"}) {
    std::string sig = Sign(key, method, "/api/scan", Vector::kTime, body);
    EXPECT_EQ(sig.size(), 43u);
    EXPECT_EQ(sig, EncodeBase64URL(HmacSha256(key, SignedBytes("POST", "/api/scan", Vector::kTime, body))));
  }
  EXPECT_NE(Sign(key, "POST", "/api/scan", Vector::kTime, "abc"), Sign(key, "POST", "/api/scan", Vector::kTime, "abd"));
  EXPECT_NE(Sign(key, "POST", "/api/scan", Vector::kTime, "abc"), Sign(key, "POST", "/api/scan", Vector::kTime + 1, "abc"));
}

TEST(Verify, ChecksInOrder) {
  const std::string key = FromHex(Vector::kKeyHex);
  const std::string body = Vector::kBody;
  const int64_t now_ms = Vector::kTime;
  const Time now = Time::FromUnixMillis(now_ms);
  const int64_t last = now_ms - 1000;
  const int64_t skew = kMaxClockSkewMs;

  enum Sig { kRight, kEmpty, kShort, kLong, kWrong };
  struct Row {
    const char* name;
    std::string time_header;
    int64_t signed_time;  // the time the signature is made over
    Sig sig;
    int64_t last_time;
    const Status* error;  // null: success with signed_time
  };
  const Row rows[] = {
      {"good", "1700000000000", now_ms, kRight, last, nullptr},
      {"plus sign", "+1700000000000", now_ms, kRight, last, nullptr},
      {"leading zeros", "01700000000000", now_ms, kRight, last, nullptr},
      {"empty time", "", now_ms, kRight, last, &ErrAuthHeaders},
      {"leading space", " 1700000000000", now_ms, kRight, last, &ErrAuthHeaders},
      {"trailing space", "1700000000000 ", now_ms, kRight, last, &ErrAuthHeaders},
      {"exponent", "1.7e12", now_ms, kRight, last, &ErrAuthHeaders},
      {"exponent, integer", "1e3", 1000, kRight, 0, &ErrAuthHeaders},
      {"hexadecimal", "0x10", 16, kRight, 0, &ErrAuthHeaders},
      {"sign only", "+", 0, kRight, last, &ErrAuthHeaders},
      {"two signs", "+-1700000000000", -now_ms, kRight, last, &ErrAuthHeaders},
      {"overflow", "9223372036854775808", now_ms, kRight, last, &ErrAuthHeaders},
      {"empty signature", "1700000000000", now_ms, kEmpty, last, &ErrAuthHeaders},
      {"42 characters", "1700000000000", now_ms, kShort, last, &ErrBadSignature},
      {"44 characters", "1700000000000", now_ms, kLong, last, &ErrBadSignature},
      {"other body", "1700000000000", now_ms, kWrong, last, &ErrBadSignature},
      {"signed over another time", "1700000000000", now_ms + 1, kRight, last, &ErrBadSignature},
      {"wrong and stale", std::to_string(last - skew), last - skew, kWrong, last, &ErrBadSignature},
      {"equal to last", std::to_string(last), last, kRight, last, &ErrReplay},
      {"before last", std::to_string(last - 1), last - 1, kRight, last, &ErrReplay},
      {"stale and replayed", std::to_string(now_ms - skew - 1), now_ms - skew - 1, kRight, now_ms, &ErrReplay},
      {"ahead by the limit", std::to_string(now_ms + skew), now_ms + skew, kRight, last, nullptr},
      {"behind by the limit", std::to_string(now_ms - skew), now_ms - skew, kRight, 0, nullptr},
      {"ahead past the limit", std::to_string(now_ms + skew + 1), now_ms + skew + 1, kRight, last, &ErrClockSkew},
      {"behind past the limit", std::to_string(now_ms - skew - 1), now_ms - skew - 1, kRight, 0, &ErrClockSkew},
      {"negative", "-1", -1, kRight, -2, &ErrClockSkew},
      {"most negative", "-9223372036854775808", INT64_MIN, kRight, 0, &ErrReplay},
      {"most positive", "9223372036854775807", INT64_MAX, kRight, last, &ErrClockSkew},
  };
  for (const Row& row : rows) {
    std::string sig = Sign(key, "POST", "/api/scan", row.signed_time, body);
    switch (row.sig) {
      case kRight: break;
      case kEmpty: sig.clear(); break;
      case kShort: sig.pop_back(); break;
      case kLong: sig.push_back('A'); break;
      case kWrong: sig = Sign(key, "POST", "/api/scan", row.signed_time, body + " "); break;
    }
    Result<int64_t> got = Verify(key, "POST", "/api/scan", row.time_header, sig, body, row.last_time, now);
    if (row.error == nullptr) {
      ASSERT_TRUE(got.ok()) << row.name << ": " << got.status().message();
      EXPECT_EQ(*got, row.signed_time) << row.name;
    } else {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_TRUE(got.status().Is(*row.error)) << row.name << ": got " << got.status().message();
    }
  }
}

TEST(Verify, AcceptsTheIndependentSignature) {
  Result<int64_t> got = Verify(FromHex(Vector::kKeyHex), "post", "/api/scan", "1700000000000", Vector::kSignature,
                               Vector::kBody, 0, Time::FromUnixMillis(Vector::kTime));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, Vector::kTime);
}

TEST(Verify, FixedErrorsKeepTheirTexts) {
  EXPECT_EQ(ErrAuthHeaders.message(), "missing or malformed auth headers");
  EXPECT_EQ(ErrBadSignature.message(), "bad signature");
  EXPECT_EQ(ErrReplay.message(), "replayed or out-of-order request");
  EXPECT_EQ(ErrClockSkew.message(), "phone clock too far from the PC clock");
  EXPECT_FALSE(ErrReplay.Is(Status::Error(ErrReplay.message())));
}

}  // namespace
}  // namespace quillora::pair
