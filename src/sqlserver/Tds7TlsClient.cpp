#include "sqlserver/Tds7TlsClient.h"

namespace {
TTds7TlsFactory& Factory() {
  static TTds7TlsFactory factory;
  return factory;
}
}  // namespace

void SetTds7TlsFactory(TTds7TlsFactory factory) { Factory() = std::move(factory); }

const TTds7TlsFactory& Tds7TlsFactory() { return Factory(); }
