// The PKCS#12 (PFX) reader: checks the integrity MAC, opens the plain and
// password-encrypted contents and collects keys, certificates, CRLs and
// secrets with their friendly names and local key ids; each certificate then
// gets the private key that belongs to it.
#pragma once

#include <iosfwd>
#include <memory>
#include <vector>

#include "security/TdsBridgeCertificates.h"

struct TQsPfxBag {
  // Owned; a store that takes the item over leaves nil.
  std::unique_ptr<TQsStoreItem> Item;
  String FriendlyName;
  TBytes LocalKeyId;
  String SecretTypeId;
  TBytes SecretValue;
};

using TQsPfxBagList = std::vector<std::unique_ptr<TQsPfxBag>>;

class TQsPfxReader : public TObject {
 public:
  TQsPfxBagList Keys, Certificates, CRLs, Secrets;

  void Clear();
  void LoadFromFile(const String& fileName, const String& password);
  // From the stream's position (from the start when it is at its end).
  // seWrongPKCS12Context, sePKCS12DataBroken (MAC: wrong password or damage),
  // seUnknownHashAlgorithm, seBrokenKey.
  void LoadFromStream(std::istream& stream, const String& password);
  // Safe contents bags may nest a few levels; deeper: seWrongPKCS12Context.
  void ParseSafeContents(const TBytes& bytes, const String& password);

 private:
  // nesting: the safe contents bags around these contents.
  void ParseSafeContents(const TBytes& bytes, const String& password, int nesting);
  void ParseBag(TQsASN1Node* bag, const String& password, int nesting);
  // A certificate takes the private key whose local key id equals its own
  // (both non-empty) and whose public part is its key, or else the first key
  // whose public part is its key; certificates without one are left alone.
  void LinkKeys();
};
