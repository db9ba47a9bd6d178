#include "sqlserver/Tds7TlsClient.h"

#include "sqlserver/Tds7TlsBridge.h"

namespace {
// Filled with the library's own TLS client on first use.
TTds7TlsFactory& Factory() {
  static TTds7TlsFactory factory = Tds7LibraryTlsFactory();
  return factory;
}
}  // namespace

void SetTds7TlsFactory(TTds7TlsFactory factory) { Factory() = std::move(factory); }

const TTds7TlsFactory& Tds7TlsFactory() { return Factory(); }
