// The macOS Security framework, bound by name: one pointer per function and
// the framework constants looked up on first use. CoreFoundation is linked.
// A function the framework does not export is bound to a placeholder that
// raises "Function is not linked".
#pragma once

#include <atomic>

#include "macos/MacSecurity.h"
#include "rtl/RtlException.h"

// Opens the framework and binds every function (plain exception "Cannot
// load <path>" when it is missing); a second call keeps the first binding.
// Every framework use of the keychain store starts with it.
void LoadSecurityFramework();
// Closes the framework; the next LoadSecurityFramework binds again.
void UnloadSecurityFramework();

template <class R, class... A>
R SecFunctionNotLinked(A...) {
  throw Exception(u"Function is not linked");
}
// Whether a pointer is bound to the framework's own function.
template <class R, class... A>
bool Assigned(R (*f)(A...)) {
  return f && f != &SecFunctionNotLinked<R, A...>;
}

// A framework constant: its variable's address, looked up on first use.
class TSecConstant {
 public:
  constexpr explicit TSecConstant(const char* name) : name_(name) {}
  // The constant (plain exception "<name> is not linked" when missing).
  CFStringRef Get();
  void Forget() { address_ = nullptr; }

 private:
  const char* name_;
  std::atomic<const CFStringRef*> address_{nullptr};
};

extern TSecConstant kSecClass, kSecClassKey, kSecValueRef, kSecValueData, kSecReturnRef, kSecReturnData,
    kSecAttrKeyClass, kSecAttrKeyClassPublic, kSecAttrKeyClassPrivate;

// In binding order.
extern OSStatus (*CSSM_CSP_CreateDigestContext)(uint64_t csp, UInt32 algorithm, uint64_t* context);
extern OSStatus (*CSSM_DeleteContext)(uint64_t context);
extern CFStringRef (*SecCopyErrorMessageString)(OSStatus status, void* reserved);
extern CFDataRef (*SecCertificateCopyData)(SecCertificateRef certificate);
extern SecCertificateRef (*SecCertificateCreateWithData)(CFAllocatorRef allocator, CFDataRef data);
extern OSStatus (*SecCertificateCopyCommonName)(SecCertificateRef certificate, CFStringRef* commonName);
extern CFStringRef (*SecCertificateCopySubjectSummary)(SecCertificateRef certificate);
extern OSStatus (*SecCertificateCopyPublicKey)(SecCertificateRef certificate, SecKeyRef* key);
extern OSStatus (*SecKeyGetCSSMKey)(SecKeyRef key, const TMacCssmKey** cssmKey);
extern OSStatus (*SecIdentityCopyPrivateKey)(SecIdentityRef identity, SecKeyRef* key);
extern OSStatus (*SecIdentityCreateWithCertificate)(CFTypeRef keychain, SecCertificateRef certificate,
                                                    SecIdentityRef* identity);
extern OSStatus (*SecKeychainItemImport)(CFDataRef data, CFStringRef fileName, UInt32* inputFormat, UInt32* itemType,
                                         UInt32 flags, const void* parameters, SecKeychainRef keychain,
                                         CFArrayRef* items);
extern OSStatus (*SecKeychainItemExport)(CFTypeRef item, UInt32 format, UInt32 flags, const void* parameters,
                                         CFDataRef* data);
extern OSStatus (*SecKeychainCopyDefault)(SecKeychainRef* keychain);
extern OSStatus (*SecKeychainOpen)(const char* path, SecKeychainRef* keychain);
extern OSStatus (*SecKeychainGetPath)(SecKeychainRef keychain, UInt32* length, char* path);
extern OSStatus (*SecItemCopyMatching)(CFDictionaryRef query, CFTypeRef* result);
extern OSStatus (*SecItemAdd)(CFDictionaryRef attributes, CFTypeRef* result);
extern OSStatus (*SecItemUpdate)(CFDictionaryRef query, CFDictionaryRef attributes);
extern OSStatus (*SecKeychainSearchCreateFromAttributes)(CFTypeRef keychain, SecItemClass itemClass,
                                                         const TMacKeychainAttributeList* attributes,
                                                         SecKeychainSearchRef* search);
extern OSStatus (*SecKeychainItemCopyAttributesAndData)(SecKeychainItemRef item, const TMacKeychainAttributeInfo* info,
                                                        SecItemClass* itemClass, TMacKeychainAttributeList** list,
                                                        UInt32* length, void** data);
extern OSStatus (*SecKeychainSearchCopyNext)(SecKeychainSearchRef search, SecKeychainItemRef* item);
extern OSStatus (*SecCertificateAddToKeychain)(SecCertificateRef certificate, SecKeychainRef keychain);
extern CFTypeID (*SecCertificateGetTypeID)();
extern CFTypeID (*SecKeyGetTypeID)();
extern SecPolicyRef (*SecPolicyCreateBasicX509)();
extern OSStatus (*SecTrustCreateWithCertificates)(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust);
extern SecKeyRef (*SecTrustCopyPublicKey)(SecTrustRef trust);
extern OSStatus (*SecTrustEvaluate)(SecTrustRef trust, UInt32* result);
