// Stand-in for the macOS Security framework as the keychain store uses it: an
// in-memory keychain per path with certificate and key items, print names,
// searches, key import and export, identities, trust objects and the
// framework's status codes and messages. The store never calls these
// functions directly: it binds them by name through MacFrameworkOpen and
// MacFrameworkSymbol, as it binds the real framework with dlopen/dlsym on
// macOS. The test controls at the end exist only here.
#pragma once

#include <string>

#include "macos/MacCoreFoundation.h"

using OSStatus = int32_t;
using UInt32 = uint32_t;
using SecItemClass = UInt32;

struct MacSecKeychain;
struct MacSecItem;
struct MacSecCertificate;
struct MacSecKey;
struct MacSecIdentity;
struct MacSecSearch;
struct MacSecPolicy;
struct MacSecTrust;
using SecKeychainRef = const MacSecKeychain*;
using SecKeychainItemRef = const MacSecItem*;
using SecCertificateRef = const MacSecCertificate*;
using SecKeyRef = const MacSecKey*;
using SecIdentityRef = const MacSecIdentity*;
using SecKeychainSearchRef = const MacSecSearch*;
using SecPolicyRef = const MacSecPolicy*;
using SecTrustRef = const MacSecTrust*;

// Status codes the keychain answers with.
enum : OSStatus {
  kMacStatusUnimplemented = -4,
  kMacStatusParam = -50,
  kMacStatusUnknownFormat = -25257,
  kMacStatusDuplicateItem = -25299,
  kMacStatusItemNotFound = -25300,
  kMacStatusBufferTooSmall = -25301,
};

// Item classes and the print-name attribute.
enum : UInt32 {
  kMacClassPublicKey = 15,
  kMacClassPrivateKey = 16,
  kMacClassCertificate = 0x80001000,
  kMacAttrPrintName = 1,
  kMacAttrFormatBlob = 6,
};

// Import item types, export format, key header values.
enum : UInt32 {
  kMacItemTypePrivateKey = 1,
  kMacItemTypePublicKey = 2,
  kMacExportWrapped = 1,
  kMacKeyFormatNone = 0,
  kMacKeyFormatPKCS1 = 1,
  kMacKeyFormatPKCS8 = 10,
  kMacKeyAlgorithmRSA = 42,
  kMacKeyAlgorithmDSA = 43,
  kMacKeyClassPublic = 0,
  kMacKeyClassPrivate = 1,
};

struct TMacKeychainAttribute {
  UInt32 Tag;
  UInt32 Length;
  void* Data;
};
// What SecKeychainItemCopyAttributesAndData hands back: one malloc block with
// the attributes and their bytes, freed by the caller with free().
struct TMacKeychainAttributeList {
  UInt32 Count;
  TMacKeychainAttribute* Attributes;
};
struct TMacKeychainAttributeInfo {
  UInt32 Count;
  const UInt32* Tags;
  const UInt32* Formats;
};
struct TMacCssmKeyHeader {
  UInt32 Format;
  UInt32 AlgorithmId;
  UInt32 KeyClass;
};
// A key's header and, for formats other than none, its bytes; valid while
// the key lives.
struct TMacCssmKey {
  TMacCssmKeyHeader KeyHeader;
  size_t Length;
  const UInt8* Data;
};

// In place of dlopen/dlsym/dlclose of the framework: Open gives a handle for
// the framework's path only (nil for any other path or when the framework is
// made unavailable); Symbol gives the address of an exported function or of
// a constant's variable, nil for a name not exported.
void* MacFrameworkOpen(const char* path);
void* MacFrameworkSymbol(void* handle, const char* name);
void MacFrameworkClose(void* handle);

// Test controls.
void MacFrameworkSetAvailable(bool available);
// A hidden name is not exported from the next Symbol call on.
void MacFrameworkHideSymbol(const std::string& name, bool hidden);
// The path of the default keychain; every keychain is emptied by Reset.
void MacKeychainSetDefaultPath(const std::string& path);
void MacKeychainReset();
