// The library's own TLS client behind the TDS 7 protocol's TLS hook: options, hello
// extension lists and connections over TQsTLSOptions and TQsTLSConnection.
//
// The hook starts out filled with Tds7LibraryTlsFactory(); an application (or a test)
// installs another factory with SetTds7TlsFactory, e.g. one with its own trust.
#pragma once

#include "sqlserver/Tds7TlsClient.h"

class IQsTLSServerTrust;

// Constructors over the library's TLS client. Trust decides on the server's chain
// (null: the system's roots); it is referenced and must outlive the connections.
TTds7TlsFactory Tds7LibraryTlsFactory(IQsTLSServerTrust* trust = nullptr);
