/*
 * Binds the Security framework at run time, so a missing function or constant shows up when it is
 * used and not at program start. LoadSecurityFramework opens the framework and points the global
 * function pointers at its exports or at a raising placeholder. The constants take a separate
 * path: TSecConstant::Get loads the framework itself if needed and caches the address it finds.
 * One mutex guards the framework handle, the binding and the filling and clearing of that cache.
 */
#include "security/TdsCryptoAPIIntf.h"

#include <mutex>

#include "rtl/RtlException.h"

namespace {

constexpr const char* kFrameworkPath = "/System/Library/Frameworks/Security.framework/Security";

// Not recursive, so a function that holds it must not call LoadSecurityFramework or
// UnloadSecurityFramework.
std::mutex loadLock;
// Null means not loaded; read and written under loadLock.
void* framework = nullptr;

// R and A are deduced from the pointer itself, so the placeholder gets the same signature.
// Assigned compares with that same instantiation and so can tell a real binding from a missing
// one.
template <class R, class... A>
void Bind(R (*&f)(A...), const char* name) {
  void* address = MacFrameworkSymbol(framework, name);
  f = address ? reinterpret_cast<R (*)(A...)>(address) : &SecFunctionNotLinked<R, A...>;
}

}  // namespace

// The text must equal the exported symbol, because Get looks it up by this name. Construction
// touches no framework, so these globals do not depend on initialization order.
TSecConstant kSecClass{"kSecClass"}, kSecClassKey{"kSecClassKey"}, kSecValueRef{"kSecValueRef"},
    kSecValueData{"kSecValueData"}, kSecReturnRef{"kSecReturnRef"}, kSecReturnData{"kSecReturnData"},
    kSecAttrKeyClass{"kSecAttrKeyClass"}, kSecAttrKeyClassPublic{"kSecAttrKeyClassPublic"},
    kSecAttrKeyClassPrivate{"kSecAttrKeyClassPrivate"};

CFStringRef TSecConstant::Get() {
  // Once the address is cached, this atomic read is the whole cost and no lock is taken.
  const CFStringRef* address = address_.load();
  if (!address) {
    // Must come before the guard, as it locks the same mutex.
    LoadSecurityFramework();
    std::lock_guard guard(loadLock);
    address = static_cast<const CFStringRef*>(MacFrameworkSymbol(framework, name_));
    if (!address) throw Exception(Utf8ToString(name_) + u" is not linked");
    address_ = address;
  }
  // The symbol is a variable holding a CFStringRef, so its address has to be dereferenced to get
  // the constant.
  return *address;
}

// The type comes from the extern declaration in the header. Until the first load the pointer is
// null, which Assigned reports as false.
#define SEC_FUNCTION(name) decltype(name) name = nullptr
SEC_FUNCTION(CSSM_CSP_CreateDigestContext);
SEC_FUNCTION(CSSM_DeleteContext);
SEC_FUNCTION(SecCopyErrorMessageString);
SEC_FUNCTION(SecCertificateCopyData);
SEC_FUNCTION(SecCertificateCreateWithData);
SEC_FUNCTION(SecCertificateCopyCommonName);
SEC_FUNCTION(SecCertificateCopySubjectSummary);
SEC_FUNCTION(SecCertificateCopyPublicKey);
SEC_FUNCTION(SecKeyGetCSSMKey);
SEC_FUNCTION(SecIdentityCopyPrivateKey);
SEC_FUNCTION(SecIdentityCreateWithCertificate);
SEC_FUNCTION(SecKeychainItemImport);
SEC_FUNCTION(SecKeychainItemExport);
SEC_FUNCTION(SecKeychainCopyDefault);
SEC_FUNCTION(SecKeychainOpen);
SEC_FUNCTION(SecKeychainGetPath);
SEC_FUNCTION(SecItemCopyMatching);
SEC_FUNCTION(SecItemAdd);
SEC_FUNCTION(SecItemUpdate);
SEC_FUNCTION(SecKeychainSearchCreateFromAttributes);
SEC_FUNCTION(SecKeychainItemCopyAttributesAndData);
SEC_FUNCTION(SecKeychainSearchCopyNext);
SEC_FUNCTION(SecCertificateAddToKeychain);
SEC_FUNCTION(SecCertificateGetTypeID);
SEC_FUNCTION(SecKeyGetTypeID);
SEC_FUNCTION(SecPolicyCreateBasicX509);
SEC_FUNCTION(SecTrustCreateWithCertificates);
SEC_FUNCTION(SecTrustCopyPublicKey);
SEC_FUNCTION(SecTrustEvaluate);
#undef SEC_FUNCTION

void LoadSecurityFramework() {
  std::lock_guard guard(loadLock);
  if (framework) return;
  framework = MacFrameworkOpen(kFrameworkPath);
  // The handle is still null here, so a later call tries again.
  if (!framework) throw Exception(u"Cannot load " + Utf8ToString(kFrameworkPath));
#define SEC_BIND(name) Bind(name, #name)
  SEC_BIND(CSSM_CSP_CreateDigestContext);
  SEC_BIND(CSSM_DeleteContext);
  SEC_BIND(SecCopyErrorMessageString);
  SEC_BIND(SecCertificateCopyData);
  SEC_BIND(SecCertificateCreateWithData);
  SEC_BIND(SecCertificateCopyCommonName);
  SEC_BIND(SecCertificateCopySubjectSummary);
  SEC_BIND(SecCertificateCopyPublicKey);
  SEC_BIND(SecKeyGetCSSMKey);
  SEC_BIND(SecIdentityCopyPrivateKey);
  SEC_BIND(SecIdentityCreateWithCertificate);
  SEC_BIND(SecKeychainItemImport);
  SEC_BIND(SecKeychainItemExport);
  SEC_BIND(SecKeychainCopyDefault);
  SEC_BIND(SecKeychainOpen);
  SEC_BIND(SecKeychainGetPath);
  SEC_BIND(SecItemCopyMatching);
  SEC_BIND(SecItemAdd);
  SEC_BIND(SecItemUpdate);
  SEC_BIND(SecKeychainSearchCreateFromAttributes);
  SEC_BIND(SecKeychainItemCopyAttributesAndData);
  SEC_BIND(SecKeychainSearchCopyNext);
  SEC_BIND(SecCertificateAddToKeychain);
  SEC_BIND(SecCertificateGetTypeID);
  SEC_BIND(SecKeyGetTypeID);
  SEC_BIND(SecPolicyCreateBasicX509);
  SEC_BIND(SecTrustCreateWithCertificates);
  SEC_BIND(SecTrustCopyPublicKey);
  SEC_BIND(SecTrustEvaluate);
#undef SEC_BIND
}

void UnloadSecurityFramework() {
  std::lock_guard guard(loadLock);
  if (!framework) return;
  MacFrameworkClose(framework);
  framework = nullptr;
  // The cached addresses point into the framework just closed. A constant added above needs an
  // entry here too, or Get would go on using its old address.
  for (TSecConstant* c : {&kSecClass, &kSecClassKey, &kSecValueRef, &kSecValueData, &kSecReturnRef, &kSecReturnData,
                          &kSecAttrKeyClass, &kSecAttrKeyClassPublic, &kSecAttrKeyClassPrivate})
    c->Forget();
}
