/*
 * Holds the fixed English text for the error codes and the constructors that turn a code, a text
 * or a format into an EQsError. The table is indexed by the numeric value of the code, so its
 * order and that of the enum in the header form one contract. A throw that gives only a code goes
 * through MessageOf to fetch the text; one that also gives arguments runs a text through Format
 * first. The code-taking public constructors then meet in the private constructor that stores text
 * and code together. Clone uses that same constructor to rebuild an exception from its finished
 * text.
 */
#include "security/TdsSSLConsts.h"

// The position of an entry is its code: seUnexpectedEOP is 30, so the thirtieth text after the
// empty one is what it reports. Adding or removing a line in the middle shifts each later text by
// one and still compiles, as long as the total fits. Too many entries are a compile error, but too
// few are not: the missing ones at the end become empty views. The views point at string literals,
// which live as long as the program, and they are built at compile time, so code running during
// static initialization can already read them.
const std::array<std::u16string_view, kQsErrorCodeCount> QsErrorMessages = {
    u"",  // seSuccess
    u"Internal Error",  // 1 seInternalError
    u"Invalid input arguments",  // 2 seInvalidInputArgs
    u"Invalid input argument",  // 3 seInvalidInputArg
    u"Invalid object class: %s expected instead of %s",  // 4 seInvalidObjectClass
    u"Cannot assign a %s to a %s",  // 5 seAssignError
    u"Cannot change this property while the client is open",  // 6 seClientOpened
    u"Cannot change this property while the server is open",  // 7 seServerOpened
    u"The client is closed",  // 8 seClientClosed
    u"Invalid cipher algorithm",  // 9 seInvalidCipherAlgorithm
    u"Invalid hash algorithm",  // 10 seInvalidHashAlgorithm
    u"Invalid compression algorithm",  // 11 seInvalidCompressionAlgorithm
    u"Invalid public key algorithm",  // 12 seInvalidPublicKeyAlgorithm
    u"Invalid key exchange algorithm",  // 13 seInvalidKeyExchangeAlgorithm
    u"Invalid signature algorithm",  // 14 seInvalidSignatureAlgorithm
    u"Unknown hash algorithm",  // 15 seUnknownHashAlgorithm
    u"Unknown signature algorithm",  // 16 seUnknownSignatureAlgorithm
    u"Compression is not supported",  // 17 seCompressionNotSupported
    u"Compressor is not assigned",  // 18 seCompressorNotAssigned
    u"Accept timed out",  // 19 seAcceptTimedOut
    u"The connection is not secure",  // 20 seConnectionNotSecure
    u"The source connection is not secure",  // 21 seSourceConnectionNotSecure
    u"Connection is not defined",  // 22 seConnectionNotDefined
    u"Channel is not defined",  // 23 seChannelNotDefined
    u"Connection timeout",  // 24 seConnectionTimeout
    u"Cannot send data",  // 25 seCannotSendData
    u"Cannot send client data",  // 26 seCannotSendClientData
    u"Cannot listen on the port for port forwarding",  // 27 seCannotListenPF
    u"Host keys not found",  // 28 seHostKeysNotFound
    u"Host key is not verified",  // 29 seHostKeyNotVerifed
    u"Unexpected end of data packet",  // 30 seUnexpectedEOP
    u"No packet received",  // 31 seNoPacketReceived
    u"Authentication failed",  // 32 seAuthenticationFailed
    u"Session timeout",  // 33 seTimeoutSession
    u"The negotiation of key exchange algorithm is failed",  // 34 seVerifyKeyExAlgFailed
    u"The verification of host key is failed",  // 35 seVerifyHostKeyFailed
    u"The negotiation of encryption algorithm is failed",  // 36 seVerifyEncAlgFailed
    u"The negotiation of compression algorithm is failed",  // 37 seVerifyCompressAlgFailed
    u"The negotiation of MAC algorithm is failed",  // 38 seVerifyMacAlgFailed
    u"Invalid server version",  // 39 seInvalidServerVersion
    u"The server version is not compatible",  // 40 seNotCompatibleServerVersion
    u"Invalid packet size",  // 41 seInvalidPacketSize
    u"Invalid padding size",  // 42 seInvalidPaddingSize
    u"User name cannot be empty",  // 43 seEmptyUsername
    u"Client is not defined",  // 44 seClientNotDefined
    u"Error on opening channel",  // 45 seOpenChannelError
    u"Bad key algorithm",  // 46 seBadKeyAlgorithm
    u"The channel is not direct",  // 47 seNotDirectChannel
    u"Private key not found",  // 48 sePrivateKeyNotFound
    u"There is no enough data to read",  // 49 seNotEnoughData
    u"Unsupported session type",  // 50 seUnsupportedSessionType
    u"Unsupported request type",  // 51 seUnsupportedRequestType
    u"The server does not support shell",  // 52 seServerNotSupportShell
    u"Client exponent is out of range",  // 53 seClientE_OutOfRange
    u"Server value is out of range",  // 54 seServerF_OutOfRange
    u"Remote and Direct properties cannot be set together",  // 55 seRemoteAndDirectSet
    u"Dynamic and Direct properties cannot be set together",  // 56 seDynamicAndDirectSet
    u"Remote and Dynamic properties cannot be set together",  // 57 seRemoteAndDynamicSet
    u"Unknown reply extension type",  // 58 seUnknownReplyExtensionType
    u"Unknown file type",  // 59 seUnknownFileType
    u"Unknown text hint value",  // 60 seUnknownTextHintValue
    u"Unsupported attribute",  // 61 seUnsupportedAttribute
    u"Unsupported block mode",  // 62 seUnsupportedBlockMode
    u"Unsupported extension name",  // 63 seUnsupportedExtensionName
    u"Unsupported file attribute data",  // 64 seUnsupportedFileAttrData
    u"The server does not support SFTP",  // 65 seServerNotSupportSFTP
    u"Unsupported SFTP operation",  // 66 seUnsupportedSFTPOperation
    u"Unknown SFTP client version",  // 67 seUnknownSFTPClientVersion
    u"Unknown SFTP server version",  // 68 seUnknownSFTPServerVersion
    u"SFTP client is active",  // 69 seSFTPClientActive
    u"Invalid file handle",  // 70 seInvalidFileHandle
    u"Stream read error",  // 71 seStreamReadError
    u"SFTP server error",  // 72 seSFTPServerError
    u"Path is not allowed",  // 73 sePathNotAllowed
    u"Logon of the impersonated user failed",  // 74 seImpersonationLogonUserFail
    u"Impersonation of the user failed",  // 75 seImpersonateUserFail
    u"SFTP initialization failed",  // 76 seSFTPInitializationFail
    u"Operation is not allowed in the non-blocking mode",  // 77 seOperationNotAllowedWhenNonBlocking
    u"Protocol error: unexpected packet type",  // 78 seUnexpectedPacketType
    u"Protocol error: unknown message type",  // 79 seUnknownMessageType
    u"Protocol error: unexpected packet",  // 80 seUnexpectedPacket
    u"Protocol error: message is invalid",  // 81 seInvalidMessage
    u"Protocol error: message length is invalid",  // 82 seInvalidMessageLength
    u"Protocol error: message is corrupt",  // 83 seCorruptMessage
    u"Socket is closed",  // 84 seSocketClosed
    u"Connection is closed",  // 85 seConnectionClosed
    u"Wrong host name",  // 86 seWrongHostname
    u"Wrong port",  // 87 seWrongPort
    u"The computed hash verification does not correspond to the recieved",  // 88 seHashVerificationNotCorrespond
    u"Cannot write socket data",  // 89 seCannotWriteSocketData
    u"Socket is not connected",  // 90 seSocketNotConnected
    u"Invalid Elliptic Curve name",  // 91 seInvalidEllipticCurveName
    u"Unknown protocol version",  // 92 seUnknownProtocolVersion
    u"Illegal random parameter was received in the ServerHello message",  // 93 seIllegalRandomParameter
    u"Illegal session ID parameter was received in the ServerHello message",  // 94 seIllegalSessionIDParameter
    u"Illegal Key Share parameters were received in the ServerHello message",  // 95 seIllegalKeyShareParameters
    u"The ServerKeyExchange message should not be sent for non-exportable ciphers",  // 96 seErrorServerKeyExchangeNonExportable
    u"The server public key from the ServerKeyExchange message is of non-exportable length",  // 97 seErrorServerKeyExchangePublicKey
    u"The peer certificate for authentication was not received from the other side",  // 98 sePeerCertificateNotReceived
    u"The server certificate for authentication was not received from server",  // 99 seServerCertificateNotReceived
    u"Elliptic Curve domain type is not supported",  // 100 seECurveDomainTypeNotSupported
    u"The handshake procedure was not completed successfully before application data was received",  // 101 seErrorHandshakeProcedure
    u"The pulic key length should be at least 1024 bits",  // 102 seErrorPublicKeyLength
    u"The Diffie-Helman key length should be at least 1024 bits",  // 103 seErrorDiffieHelmanKeyLength
    u"The other side has sent a failure alert: [%d]",  // 104 seFailureAlert
    u"The client and server could not agree on the protocol version to use",  // 105 seNotAgreeOnProtocol
    u"Only changing from a normal connection to a secure connection is supported",  // 106 seNormalConnectionIsNotSupported
    u"The server certificate is empty",  // 107 seServerCertificateEmpty
    u"The certificate must have a private key",  // 108 seCertificateMustBePrivate
    u"The SSL3 pseudo random function can only output 416 bytes",  // 109 seSsl3PsepdoRandomError
    u"Invalid operation",  // 110 seInvalidOperation
    u"Wrong extension data",  // 111 seWrongExtensionData
    u"Invalid renegotiation info",  // 112 seInvalidRenegotiationInfo
    u"Renegotiation is denied",  // 113 seRenegotiationDenied
    u"Unknown extension class type: %s",  // 114 seUnknownExtensionClass
    u"Unsupported extension: %s",  // 115 seUnsupportedExtension
    u"Received extension is duplicated: %s",  // 116 seReceivedExtensionDuplicated
    u"Data cannot be sent after shutdown",  // 117 seDataSentAfterShutdown
    u"Session Ticket extension is denied",  // 118 seSessionTicketDenied
    u"The source session ticket is absent",  // 119 seSourceSessionTicketAbsent
    u"Extension class is duplicated: %s",  // 120 seExtensionClassDuplicated
    u"The certificate does not correspond to the received Certificate Request",  // 121 seCertificateNotCorrespondToCertificateRequest
    u"The certificate does not correspond to the required signature algorithms",  // 122 seCertificateNotCorrespondToRequiredSignatureAlgorithms
    u"Invalid Signature Scheme algorithm",  // 123 seInvalidSignatureSchemeAlgorithm
    u"Client must not use cookies in its initial ClientHello",  // 124 seCookiesInInitialClientHello
    u"TQsCryptoAPIStorage does not support the Users list",  // 125 seCryptoAPIStorageNotSupportUsers
    u"TQsCryptoAPIStorage does not support the CRLs list",  // 126 seCryptoAPIStorageNotSupportCRLs
    u"%s is not ready",  // 127 seObjNotReady
    u"Key is not ready",  // 128 seKeyNotReady
    u"Key is broken",  // 129 seBrokenKey
    u"Storage is no set",  // 130 seStorageNoSet
    u"Invalid PKCS1 padding, data is corrupt",  // 131 seIPCorruptData
    u"Hash was changed after write",  // 132 seHashChangedAfterWrite
    u"Positive overflow",  // 133 sePositiveOverflow
    u"Negative underflow",  // 134 seNegativeUnderflow
    u"Value has no inverse",  // 135 seValueHasNoInverse
    u"Invalid BigInteger radix",  // 136 seInvalidBigIntegerRadix
    u"BitCount must be divisible 128",  // 137 seBitCountMultiple
    u"Use the GenerateEC method to generate ECC key",  // 138 seUseGenerateECMethod
    u"Exponents must be positive",  // 139 seNotPositiveExponents
    u"CryptoServiceProvider Error",  // 140 seCSPError
    u"KeyFormat is not compatible with the PublicKeyOnly mode",  // 141 seNotCompatibleFormatWithPublicKeyOnly
    u"Key format is not compatible with the Elliptic Curve key",  // 142 seNotCompatibleFormatWithECKey
    u"KeyFormat does not support Passphrase",  // 143 seNotCompatibleFormatWithPassphrase
    u"KeyFormat does not support Comments",  // 144 seNotCompatibleFormatWithComment
    u"Name cannot be empty",  // 145 seNullName
    u"The data can not be signed by a non private key",  // 146 seCannotSignData
    u"The data can not be decrypted by a non private key",  // 147 seCannotDecryptData
    u"The data can not be encrypted by a DSA key",  // 148 seDSACannotEncrypt
    u"The data can not be encrypted by a EC key",  // 149 seECCannotEncrypt
    u"This cipher algorithm is not supported",  // 150 seCipherNotSupported
    u"Public key authentication is not permitted for this user",  // 151 seKeyAuthNotSupported
    u"Wrong data format",  // 152 seWrongDataFormat
    u"Object not found",  // 153 seObjectNotFound
    u"Key path not found",  // 154 seKeyPathNotFound
    u"An object named %s already exists",  // 155 seObjectAlreadyExists
    u"Key not private",  // 156 seKeyNotPrivate
    u"Object name missing",  // 157 seObjNameMissing
    u"Object name is duplicated",  // 158 seDuplicateObjName
    u"User name missing",  // 159 seUserNameMissing
    u"User name is duplicated",  // 160 seDuplicateUserName
    u"Certificate name missing",  // 161 seCertificateNameMissing
    u"Certificate name is duplicated",  // 162 seDuplicateCertificateName
    u"Certificate not exists",  // 163 seCertificateNotExists
    u"Certificate is not ready",  // 164 seCertificateNotReady
    u"CRL is not ready",  // 165 seCRLNotReady
    u"Exponent length is too large",  // 166 seLargeExpLength
    u"The certificate is not valid",  // 167 seCertificateNotValid
    u"The certificate is not within its validity period",  // 168 seCertNotValidityPeriod
    u"The basic constraints of the certificate are not valid, or they are missing",  // 169 seCertCANotValid
    u"The certificate key usage extension is not valid",  // 170 seCertKeyUsageNotValid
    u"The certificate issuer is not equal to the parent certificate subject",  // 171 seIssuerNotEqualSubject
    u"The certificate subject name is not complies the server DNS name",  // 172 seInvalidSubjectName
    u"The certificate is not trusted by the trust provider",  // 173 seCertNotTrusted
    u"The certificate signature is not valid",  // 174 seCertSignatureNotValid
    u"The certificate has insecure signature",  // 175 seInsecureSignature
    u"The certificate policies extension is not valid",  // 176 seInvalidPolicies
    u"The certificate contains unknown critical extension",  // 177 seUnknownCriticalExtension
    u"The CRL is not found",  // 178 seCRLNotFound
    u"The CRL is not valid",  // 179 seCRLIsNotValid
    u"The certificate is revoked",  // 180 seCertificateIsRevoked
    u"Data does not contain a certificate",  // 181 seNonCertificate
    u"Storage name cannot be empty",  // 182 seEmptyStorageName
    u"Error requesting the certificate issuer",  // 183 seErrorRequestingIssuer
    u"Error requesting the certificate subject",  // 184 seErrorRequestingSubject
    u"Cannot find the certificate",  // 185 seCannotFindCertificate
    u"Could not import key from the data: %s",  // 186 seBadKeyData
    u"An error occurred when signing data: %s",  // 187 seErrorSigningData
    u"An error occurred when verifying data: %s",  // 188 seErrorVerifyingData
    u"An error occurred when encrypting data: %s",  // 189 seErrorEncryptingData
    u"Unable to find the certificate chain",  // 190 seUnableFindCertChain
    u"Unable to verify the certificate",  // 191 seUnableVerifyCert
    u"Distinguished name %s not found",  // 192 seDistinguishedNameNotFound
    u"Ceritificate's storage cannot be changed",  // 193 seCertStorageCannotBeChanged
    u"Wrong certificate context",  // 194 seWrongCertContext
    u"Wrong CRL context",  // 195 seWrongCRLContext
    u"Certificate key cannot be changed",  // 196 seCertKeyCannotBeChanged
    u"Cannot open registry",  // 197 seCannotOpenRegistry
    u"Cannot find the provider name",  // 198 seCannotFindProviderName
    u"Cannot change read-only storage",  // 199 seChangingReadOnlyStorage
    u"Unknown algorithm %s",  // 200 seUnknownAlgorithm
    u"Unknown mask generation function identifier",  // 201 seUnknownMGFId
    u"Padding mode is improper",  // 202 seImproperPaddingMode
    u"Object is read-only and cannot be changed",  // 203 seChangingReadOnlyObject
    u"Error on Non-Adjacent Form comptuting",  // 204 sewNAFError
    u"Point is Infinitive",  // 205 sePointInfinitive
    u"Unknown EC parameters format",  // 206 seUnknownECParametersFormat
    u"Unsupported EC parameters",  // 207 seUnsupportedECParameters
    u"Unknown Elliptic Curve identifier",  // 208 seUnknownEllipticCurveId
    u"ECCryptography is not initialized",  // 209 seECCryptographyNotInitialized
    u"Wrong Elliptic Curve point format",  // 210 seWrongECPointFormat
    u"Wrong Elliptic Curves parameters",  // 211 seWrongEllipticCurvesParameters
    u"Pre-hash type is not supported",  // 212 sePreHashTypeNotSupported
    u"Wrong PKCS #12 format",  // 213 seWrongPKCS12Context
    u"PKCS #12 data is broken",  // 214 sePKCS12DataBroken
    u"Signing certificate is not set",  // 215 seCertificateSignNotSet
    u"Encryption certificate is not set",  // 216 seCertificateEncNotSet
    u"Value cannot be converted to specified data type",  // 217 seCannotConvert
    u"Choice lexem is not defined",  // 218 seChoiceLexemNotDefined
    u"Data type is already set",  // 219 seDataTypeIsSet
    u"Lexem '%s' not found",  // 220 seLexemNotFound
    u"The certificate does not correspond to the recipient",  // 221 seCertificateNotCorrespondToRecipient
    u"Subject key identifier is empty",  // 222 seNullSubjectKeyIdentifier
    u"Storage and certificate are not set",  // 223 seStorageAndCertNoSet
    u"Certificate is not defined",  // 224 seCertificateNotDefined
    u"Unknown certificate format",  // 225 seUnknownCertFormat
    u"Content data not found",  // 226 seContentDataNotFound
    u"Signature not found",  // 227 seSignatureNotFound
    u"Invalid identifier type",  // 228 seInvalidIdentifierType
    u"Invalid recipient info",  // 229 seInvalidRecipientInfo
    u"Recipient info is not supported",  // 230 seRecipientInfoNotSupported
    u"Encryption algorithm is read-only",  // 231 seEncryptionAlgorithmReadOnly
    u"Data is not encrypted",  // 232 seDataNotEncrypted
    u"Data is not signed",  // 233 seDataNotSigned
    u"Certificate key length is too small",  // 234 seSmallCertificateKeyLength
    u"Recipient info not found",  // 235 seRecipientInfoNotFound
    u"Invalid signature",  // 236 seInvalidSignature
    u"Message digest does not exist",  // 237 seMessageDigestNotExists
    u"Invalid message digest",  // 238 seInvalidMessageDigest
    u"Attribute cannot be included",  // 239 seAttributeCannotBeIncluded
    u"Data is not a signed data",  // 240 seNotSignedData
    u"Data is not an enveloped data",  // 241 seNotEnvelopedData
    u"FTP client is active",  // 242 seFTPClientActive
    u"FTP client is not connected",  // 243 seFTPClientNotConnected
    u"FTP server error: %s",  // 244 seFTPServerError
    u"Invalid FTP reply code",  // 245 seFTPInvalidReplyCode
    u"Invalid FTP port format",  // 246 seFTPInvalidPortFormat
    u"FTP operation is cancelled",  // 247 seFTPOperationCancelled
    u"FTP SSL negotiation command failed",  // 248 seFTPSSLNegotiationCommandFailed
    u"Passive mode cannot be switched off while UseNATFastConnection is set",  // 249 seFTPSetNoPassiveModeWithUseNATFastConnection
    u"UseExtendedDataAddress must be set with IPv6",  // 250 seFTPSetUseExtendedDataAddressWithIPv6
    u"UseExtendedDataAddress cannot be set with UseNATFastConnection",  // 251 seFTPSetUseExtendedDataAddressWithUseNATFastConnection
    u"UseClearingControlChannel cannot be set without TLS",  // 252 seFTPSetUseClearingControlChannelWithNoTLS
    u"EncryptDataChannel cannot be set without TLS",  // 253 seFTPSetEncryptDataChannelWithNoTLS
    u"EncryptDataChannel cannot be set after CCC",  // 254 seFTPSetEncryptDataChannelAfterCCC
    u"FTP encryption settings are not compatible",  // 255 seFTPEncryptionNoCompatibility
    u"Start position can not be more than Size",  // 256 seStartPositionMoreSize
    u"Start position can not be more than End",  // 257 seStartPositionMoreEnd
    u"Start position can not be more than Position",  // 258 seStartPositionMorePosition
    u"Position can not be more than Size",  // 259 sePositionMoreSize
    u"Consumed position can not be less than Position",  // 260 seConsumedPositionLessPosition
    u"Examined position can not be less than Consumed position",  // 261 seExaminedPositionLessConsumed
    u"Position was changed",  // 262 sePositionChanged
    u"Size can not be changed",  // 263 seSizeCanNotBeChanged
};

namespace {
// Looks up the text of a code and returns it as a String of its own, with any %s or %d still in
// place. The caller decides whether that text is final or a format: the constructor taking only a
// code uses it as it stands, the one taking arguments passes it to Format. It is a free function
// in an unnamed namespace, so constructors can call it while preparing their arguments, before any
// part of the exception exists. seSuccess gives an empty string, since entry 0 has no text.
String MessageOf(TQsErrorCode code) {
  // The enum is stored in a uint16_t, so a cast number can be anything from 0 to 65535 while the
  // table ends at 263. Testing the upper bound is enough because the type is unsigned: 263 meets
  // the condition, 264 does not. The check has to come before the lookup, because operator[] of
  // std::array does no range check of its own.
  RTL_ASSERT(code < kQsErrorCodeCount, u"TdsSSLConsts");
  // An unscoped enum converts to an integer by itself, so the code serves directly as the index,
  // for example 128 for seKeyNotReady, which gives "Key is not ready". The table holds views,
  // while Exception and the private constructor are handed a String, hence the explicit conversion
  // here.
  return String(QsErrorMessages[code]);
}
}  // namespace

// For faults whose text is not in the table. The code is fixed to seInternalError, but the text
// stays the caller's and the table entry "Internal Error" is not used. A handler that branches on
// ErrorCode() therefore can't tell these faults apart from one raised with seInternalError itself;
// use a constructor that takes a code when the distinction matters. The text is taken by value and
// moved on, so a temporary passed in need not be copied again. It is not run through Format, so
// percent signs in it are kept.
EQsError::EQsError(String message) : Exception(std::move(message)), errorCode_(seInternalError) {}

// Delegates to the private constructor with the table text and the same code, so the two can't
// disagree. The text is not formatted: raising seUnknownAlgorithm this way yields "Unknown
// algorithm %s" with the placeholder visible. Codes whose text has a placeholder belong with the
// constructor that also takes arguments. With seSuccess the message would be empty, so that code
// carries nothing useful for a handler to show.
EQsError::EQsError(TQsErrorCode code) : EQsError(MessageOf(code), code) {}

// The format and the code come in separately and nothing here compares them, so the caller must
// pass a format that belongs to the code. This also allows a more specific text under an existing
// code. Formatting happens while the arguments of the private constructor are prepared, so neither
// the format view nor the argument list is kept afterwards; both need to live only until the
// constructor returns. For example, the format of seFailureAlert with 40 for its %d gives a text
// ending in "[40]", and ErrorCode() still returns seFailureAlert.
EQsError::EQsError(std::u16string_view format, std::initializer_list<TVarRec> args, TQsErrorCode code)
    : EQsError(Format(format, args), code) {}

// Takes the format from the table, so text and code come from one value and only the arguments can
// be mismatched. They must follow the placeholders in number, type and order. seInvalidObjectClass
// has two: the expected class comes first and the class actually found second, as in "Invalid
// object class: A expected instead of B". seFailureAlert wants a number for its %d, while
// seUnknownAlgorithm wants a string. Changing the placeholders of a text in the table therefore
// means visiting the throws that use its code. The temporary String from MessageOf lives until
// Format has finished, so a view of it is valid there.
EQsError::EQsError(TQsErrorCode code, std::initializer_list<TVarRec> args)
    : EQsError(Format(MessageOf(code), args), code) {}

// Builds a new exception from the finished message and the code, and the caller owns it. Because
// Message() is already formatted, it goes to the private constructor directly and not through
// Format again; a percent sign that came in with an argument, say a file name such as "50%d",
// survives unchanged. Only these two values are handed over, so other state the base class may
// hold starts afresh in the copy. The result is a plain EQsError even when called on an object of
// a derived class, and the original is left as it was.
std::unique_ptr<EQsError> EQsError::Clone() const {
  // The constructor taking a String and a code is private, so std::make_unique could not call it;
  // the new expression stands inside a member, where access is allowed. The pointer goes straight
  // into the unique_ptr, which frees the object if nobody takes it over. Going through the public
  // constructor that takes only a code would lose the formatted arguments, and the one that takes
  // only a text would turn the code into seInternalError.
  return std::unique_ptr<EQsError>(new EQsError(Message(), errorCode_));
}
