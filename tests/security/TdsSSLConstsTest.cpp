/*
 * Pins the error code numbers, the message table indexed by them, and the ways an EQsError is
 * built from them. A sample table fixes selected codes and texts, and a loop then requires a
 * message for every code except success. The exception tests start from a code, a plain text or a
 * format with arguments, and check that a clone keeps both text and code.
 */
#include "security/TdsSSLConsts.h"

#include <gtest/gtest.h>

namespace {

// One expected table row. A null text means that only the number is compared for this code.
struct CodeText {
  TQsErrorCode code;
  int number;
  const char16_t* text;
};

// Codes at the range edges and texts with their original spelling.
const CodeText kSamples[] = {
    {seInternalError, 1, u"Internal Error"},
    {seInvalidObjectClass, 4, u"Invalid object class: %s expected instead of %s"},
    {seInvalidKeyExchangeAlgorithm, 13, u"Invalid key exchange algorithm"},
    {seInvalidSignatureAlgorithm, 14, u"Invalid signature algorithm"},
    {seUnexpectedEOP, 30, u"Unexpected end of data packet"},
    {seNotEnoughData, 49, u"There is no enough data to read"},
    {seUnexpectedPacketType, 78, u"Protocol error: unexpected packet type"},
    {seHashVerificationNotCorrespond, 88,
     u"The computed hash verification does not correspond to the recieved"},
    {seInvalidEllipticCurveName, 91, u"Invalid Elliptic Curve name"},
    {seErrorPublicKeyLength, 102, u"The pulic key length should be at least 1024 bits"},
    {seSsl3PsepdoRandomError, 109, u"The SSL3 pseudo random function can only output 416 bytes"},
    {seCookiesInInitialClientHello, 124, u"Client must not use cookies in its initial ClientHello"},
    {seCryptoAPIStorageNotSupportCRLs, 126, u"TQsCryptoAPIStorage does not support the CRLs list"},
    {seKeyNotReady, 128, u"Key is not ready"},
    {seStorageNoSet, 130, u"Storage is no set"},
    {seWrongDataFormat, 152, u"Wrong data format"},
    {seCertificateNotValid, 167, u"The certificate is not valid"},
    {seInvalidSubjectName, 172, u"The certificate subject name is not complies the server DNS name"},
    {seNonCertificate, 181, u"Data does not contain a certificate"},
    {seBadKeyData, 186, u"Could not import key from the data: %s"},
    {seCertStorageCannotBeChanged, 193, u"Ceritificate's storage cannot be changed"},
    {sewNAFError, 204, u"Error on Non-Adjacent Form comptuting"},
    {sePKCS12DataBroken, 214, u"PKCS #12 data is broken"},
    {seLexemNotFound, 220, u"Lexem '%s' not found"},
    {seCertificateNotCorrespondToRecipient, 221, nullptr},
    {seFTPEncryptionNoCompatibility, 255, nullptr},
    {seStartPositionMoreSize, 256, nullptr},
    {sePositionMoreSize, 259, u"Position can not be more than Size"},
    {seSizeCanNotBeChanged, 263, nullptr},
};

TEST(TQsErrorCode, NumbersAndTexts) {
  for (const CodeText& s : kSamples) {
    SCOPED_TRACE(s.number);
    EXPECT_EQ(static_cast<int>(s.code), s.number);
    // The number is checked for every sample, but a String must not be compared with a null
    // pointer, so the text check is skipped for rows without one.
    if (s.text) {
      EXPECT_EQ(QsErrorMessages[s.code], s.text);
    }
  }
  EXPECT_TRUE(QsErrorMessages[seSuccess].empty());
  // Starts at 1 because entry 0, success, is the one that must be empty. An empty entry further on
  // would mean a code was added without its message.
  for (size_t code = 1; code < kQsErrorCodeCount; ++code)
    EXPECT_FALSE(QsErrorMessages[code].empty()) << code;
}

TEST(EQsError, Constructors) {
  const EQsError fromCode(seKeyNotReady);
  EXPECT_EQ(fromCode.Message(), u"Key is not ready");
  EXPECT_EQ(fromCode.ErrorCode(), 128);
  EXPECT_EQ(fromCode.ClassName(), u"EQsError");

  // An exception built from text alone still carries a code: seInternalError is the default.
  const EQsError ownText(u"whatever happened");
  EXPECT_EQ(ownText.ErrorCode(), seInternalError);
  EXPECT_EQ(ownText.Message(), u"whatever happened");

  // The format, its arguments and the code are passed separately, so %s is filled in with Version
  // while the code is stored as given.
  const EQsError formatted(QsErrorMessages[seLexemNotFound], {u"Version"}, seLexemNotFound);
  EXPECT_EQ(formatted.Message(), u"Lexem 'Version' not found");
  // Here the format comes from the table entry of the code itself, and the number 40 fills its
  // placeholder.
  const EQsError ownFormat(seFailureAlert, {40});
  EXPECT_EQ(ownFormat.Message(), u"The other side has sent a failure alert: [40]");

  // The clone must keep the finished text, not the format. Its what() gives the same message as a
  // narrow string.
  const auto clone = formatted.Clone();
  EXPECT_EQ(clone->Message(), u"Lexem 'Version' not found");
  EXPECT_EQ(clone->ErrorCode(), seLexemNotFound);
  EXPECT_STREQ(clone->what(), "Lexem 'Version' not found");
}

}  // namespace
