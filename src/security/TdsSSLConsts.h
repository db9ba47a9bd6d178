// Error vocabulary of the security library: the error codes, their message
// texts and EQsError, the one exception every security fault is raised with.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

// Unscoped on purpose: callers name the codes as bare identifiers (seKeyNotReady).
enum TQsErrorCode : uint16_t {
  // Fixed at zero, and each later name takes the next number, so the values depend purely on the
  // order of the lines. The number is also the index into QsErrorMessages; inserting a name here
  // without a text at the same place shifts the later messages.
  seSuccess = 0,  // 0
  // Also the code given to exceptions built from a text alone, so the message that comes with it
  // may be any text.
  seInternalError,
  seInvalidInputArgs,
  seInvalidInputArg,
  // The text has two %s: the expected class first, then the one found. seAssignError below takes
  // two as well, source before target.
  seInvalidObjectClass,
  seAssignError,
  seClientOpened,
  seServerOpened,
  seClientClosed,
  seInvalidCipherAlgorithm,
  seInvalidHashAlgorithm,  // 10
  seInvalidCompressionAlgorithm,
  seInvalidPublicKeyAlgorithm,
  seInvalidKeyExchangeAlgorithm,
  seInvalidSignatureAlgorithm,
  seUnknownHashAlgorithm,
  seUnknownSignatureAlgorithm,
  seCompressionNotSupported,
  seCompressorNotAssigned,
  seAcceptTimedOut,
  seConnectionNotSecure,  // 20
  seSourceConnectionNotSecure,
  seConnectionNotDefined,
  seChannelNotDefined,
  seConnectionTimeout,
  seCannotSendData,
  seCannotSendClientData,
  seCannotListenPF,
  seHostKeysNotFound,
  seHostKeyNotVerifed,
  // The code TQsBinaryReader documents for reads that run past its octets, and for a string longer
  // than the caller's buffer.
  seUnexpectedEOP,  // 30
  seNoPacketReceived,
  seAuthenticationFailed,
  seTimeoutSession,
  seVerifyKeyExAlgFailed,
  seVerifyHostKeyFailed,
  seVerifyEncAlgFailed,
  seVerifyCompressAlgFailed,
  seVerifyMacAlgFailed,
  seInvalidServerVersion,
  seNotCompatibleServerVersion,  // 40
  seInvalidPacketSize,
  seInvalidPaddingSize,
  seEmptyUsername,
  seClientNotDefined,
  seOpenChannelError,
  seBadKeyAlgorithm,
  seNotDirectChannel,
  sePrivateKeyNotFound,
  seNotEnoughData,
  seUnsupportedSessionType,  // 50
  seUnsupportedRequestType,
  seServerNotSupportShell,
  seClientE_OutOfRange,
  seServerF_OutOfRange,
  seRemoteAndDirectSet,
  seDynamicAndDirectSet,
  seRemoteAndDynamicSet,
  seUnknownReplyExtensionType,
  seUnknownFileType,
  seUnknownTextHintValue,  // 60
  seUnsupportedAttribute,
  seUnsupportedBlockMode,
  seUnsupportedExtensionName,
  seUnsupportedFileAttrData,
  seServerNotSupportSFTP,
  seUnsupportedSFTPOperation,
  seUnknownSFTPClientVersion,
  seUnknownSFTPServerVersion,
  seSFTPClientActive,
  seInvalidFileHandle,  // 70
  seStreamReadError,
  seSFTPServerError,
  sePathNotAllowed,
  seImpersonationLogonUserFail,
  seImpersonateUserFail,
  seSFTPInitializationFail,
  seOperationNotAllowedWhenNonBlocking,
  seUnexpectedPacketType,
  seUnknownMessageType,
  seUnexpectedPacket,  // 80
  seInvalidMessage,
  seInvalidMessageLength,
  seCorruptMessage,
  seSocketClosed,
  seConnectionClosed,
  seWrongHostname,
  seWrongPort,
  seHashVerificationNotCorrespond,
  seCannotWriteSocketData,
  seSocketNotConnected,  // 90
  seInvalidEllipticCurveName,
  seUnknownProtocolVersion,
  seIllegalRandomParameter,
  seIllegalSessionIDParameter,
  seIllegalKeyShareParameters,
  seErrorServerKeyExchangeNonExportable,
  seErrorServerKeyExchangePublicKey,
  sePeerCertificateNotReceived,
  seServerCertificateNotReceived,
  seECurveDomainTypeNotSupported,  // 100
  seErrorHandshakeProcedure,
  seErrorPublicKeyLength,
  seErrorDiffieHelmanKeyLength,
  // Its text holds a %d, unlike the other formatted texts, which take %s, so the argument must be
  // a number.
  seFailureAlert,
  seNotAgreeOnProtocol,
  seNormalConnectionIsNotSupported,
  seServerCertificateEmpty,
  seCertificateMustBePrivate,
  seSsl3PsepdoRandomError,
  seInvalidOperation,  // 110
  seWrongExtensionData,
  seInvalidRenegotiationInfo,
  seRenegotiationDenied,
  seUnknownExtensionClass,
  seUnsupportedExtension,
  seReceivedExtensionDuplicated,
  seDataSentAfterShutdown,
  seSessionTicketDenied,
  seSourceSessionTicketAbsent,
  seExtensionClassDuplicated,  // 120
  seCertificateNotCorrespondToCertificateRequest,
  seCertificateNotCorrespondToRequiredSignatureAlgorithms,
  seInvalidSignatureSchemeAlgorithm,
  seCookiesInInitialClientHello,
  seCryptoAPIStorageNotSupportUsers,
  seCryptoAPIStorageNotSupportCRLs,
  // The text starts with %s for the name of the object; seKeyNotReady next to it is a fixed text
  // and needs no argument.
  seObjNotReady,
  seKeyNotReady,
  seBrokenKey,
  seStorageNoSet,  // 130
  seIPCorruptData,
  seHashChangedAfterWrite,
  sePositiveOverflow,
  seNegativeUnderflow,
  seValueHasNoInverse,
  seInvalidBigIntegerRadix,
  seBitCountMultiple,
  seUseGenerateECMethod,
  seNotPositiveExponents,
  seCSPError,  // 140
  seNotCompatibleFormatWithPublicKeyOnly,
  seNotCompatibleFormatWithECKey,
  seNotCompatibleFormatWithPassphrase,
  seNotCompatibleFormatWithComment,
  seNullName,
  seCannotSignData,
  seCannotDecryptData,
  seDSACannotEncrypt,
  seECCannotEncrypt,
  seCipherNotSupported,  // 150
  seKeyAuthNotSupported,
  seWrongDataFormat,
  seObjectNotFound,
  seKeyPathNotFound,
  seObjectAlreadyExists,
  seKeyNotPrivate,
  seObjNameMissing,
  seDuplicateObjName,
  seUserNameMissing,
  seDuplicateUserName,  // 160
  seCertificateNameMissing,
  seDuplicateCertificateName,
  seCertificateNotExists,
  seCertificateNotReady,
  seCRLNotReady,
  seLargeExpLength,
  seCertificateNotValid,
  seCertNotValidityPeriod,
  seCertCANotValid,
  seCertKeyUsageNotValid,  // 170
  seIssuerNotEqualSubject,
  seInvalidSubjectName,
  seCertNotTrusted,
  seCertSignatureNotValid,
  seInsecureSignature,
  seInvalidPolicies,
  seUnknownCriticalExtension,
  seCRLNotFound,
  seCRLIsNotValid,
  seCertificateIsRevoked,  // 180
  seNonCertificate,
  seEmptyStorageName,
  seErrorRequestingIssuer,
  seErrorRequestingSubject,
  seCannotFindCertificate,
  // This code and the three after it end in ": %s", which leaves room for the detail of the
  // underlying failure.
  seBadKeyData,
  seErrorSigningData,
  seErrorVerifyingData,
  seErrorEncryptingData,
  seUnableFindCertChain,  // 190
  seUnableVerifyCert,
  seDistinguishedNameNotFound,
  seCertStorageCannotBeChanged,
  seWrongCertContext,
  seWrongCRLContext,
  seCertKeyCannotBeChanged,
  seCannotOpenRegistry,
  seCannotFindProviderName,
  seChangingReadOnlyStorage,
  seUnknownAlgorithm,  // 200
  seUnknownMGFId,
  seImproperPaddingMode,
  seChangingReadOnlyObject,
  sewNAFError,
  sePointInfinitive,
  seUnknownECParametersFormat,
  seUnsupportedECParameters,
  seUnknownEllipticCurveId,
  seECCryptographyNotInitialized,
  seWrongECPointFormat,  // 210
  seWrongEllipticCurvesParameters,
  sePreHashTypeNotSupported,
  seWrongPKCS12Context,
  sePKCS12DataBroken,
  seCertificateSignNotSet,
  seCertificateEncNotSet,
  seCannotConvert,
  seChoiceLexemNotDefined,
  seDataTypeIsSet,
  seLexemNotFound,  // 220
  seCertificateNotCorrespondToRecipient,
  seNullSubjectKeyIdentifier,
  seStorageAndCertNoSet,
  seCertificateNotDefined,
  seUnknownCertFormat,
  seContentDataNotFound,
  seSignatureNotFound,
  seInvalidIdentifierType,
  seInvalidRecipientInfo,
  seRecipientInfoNotSupported,  // 230
  seEncryptionAlgorithmReadOnly,
  seDataNotEncrypted,
  seDataNotSigned,
  seSmallCertificateKeyLength,
  seRecipientInfoNotFound,
  seInvalidSignature,
  seMessageDigestNotExists,
  seInvalidMessageDigest,
  seAttributeCannotBeIncluded,
  seNotSignedData,  // 240
  seNotEnvelopedData,
  seFTPClientActive,
  seFTPClientNotConnected,
  seFTPServerError,
  seFTPInvalidReplyCode,
  seFTPInvalidPortFormat,
  seFTPOperationCancelled,
  seFTPSSLNegotiationCommandFailed,
  seFTPSetNoPassiveModeWithUseNATFastConnection,
  seFTPSetUseExtendedDataAddressWithIPv6,  // 250
  seFTPSetUseExtendedDataAddressWithUseNATFastConnection,
  seFTPSetUseClearingControlChannelWithNoTLS,
  seFTPSetEncryptDataChannelWithNoTLS,
  seFTPSetEncryptDataChannelAfterCCC,
  seFTPEncryptionNoCompatibility,
  seStartPositionMoreSize,
  seStartPositionMoreEnd,
  seStartPositionMorePosition,
  sePositionMoreSize,
  seConsumedPositionLessPosition,  // 260
  seExaminedPositionLessConsumed,
  sePositionChanged,
  // The last code, 263. Appending a new one after it keeps the existing numbers; it also needs a
  // text at the end of the table and a count one higher.
  seSizeCanNotBeChanged,
};

// One more than the last code: 263 + 1 = 264. It is written by hand and sizes the message table as
// well as the range check in MessageOf. If a code is added and this stays, the new code fails that
// check; if this is raised without a new text, the last entry is an empty view and the exception
// has no message.
inline constexpr size_t kQsErrorCodeCount = 264;

// Message of every code; entry 0 (seSuccess) is empty. Texts that carry %s or %d
// are format texts for EQsError's formatting constructor.
extern const std::array<std::u16string_view, kQsErrorCodeCount> QsErrorMessages;

// Texts of the library that are not error codes (raised with plain Exception).
inline constexpr std::u16string_view SListIndexOutOfBounds = u"List index out of bounds (%d)";
// Carries no placeholder, so it can be used as a message without formatting.
inline constexpr std::u16string_view SMethodMustBeOverridden =
    u"Method must be overridden in the inherited class";
// Takes the mask as a string first and then a position as a number.
inline constexpr std::u16string_view SInvalidMask = u"'%s' is an invalid mask at (%d)";

// Pairs a finished text with a code, so handlers can branch on the number and leave the wording
// for display. Formatting is done during construction, and no arguments are kept. The constructors
// with one parameter are explicit, so neither a String nor a bare code turns into an exception by
// accident.
class EQsError : public Exception {
 public:
  // Own text; ErrorCode() is seInternalError.
  explicit EQsError(String message);
  // The code's own message.
  explicit EQsError(TQsErrorCode code);
  // Text formatted with Format; callers pass QsErrorMessages[code] as the format.
  EQsError(std::u16string_view format, std::initializer_list<TVarRec> args, TQsErrorCode code);
  // The code's own message used as the format.
  EQsError(TQsErrorCode code, std::initializer_list<TVarRec> args);

  // A literal name, not one taken from the run-time type: a derived class reports EQsError too
  // unless it overrides this.
  String ClassName() const override { return u"EQsError"; }
  TQsErrorCode ErrorCode() const { return errorCode_; }
  // Same message and code, for raising again on another thread.
  std::unique_ptr<EQsError> Clone() const;

 private:
  // Shared end point of the constructors that take a code, and of Clone. It stores the text as
  // given, with no lookup or formatting, so the caller must have finished it. Being private, it
  // keeps outside code from picking this form, where a text with open placeholders would go
  // unnoticed.
  EQsError(String message, TQsErrorCode code) : Exception(std::move(message)), errorCode_(code) {}
  // Set by the constructors and changed by no other member; the text-only constructor puts
  // seInternalError here.
  TQsErrorCode errorCode_;
};
