// The core layer's server enumerator: a provider's list of the servers it can find, with
// settings passed by property id. Stands in for the framework's enumerator base.
#pragma once

#include "rtl/RtlStrings.h"
#include "rtl/RtlVariant.h"

class TKXServerEnumerator {
 public:
  TKXServerEnumerator() = default;
  virtual ~TKXServerEnumerator() = default;
  TKXServerEnumerator(const TKXServerEnumerator&) = delete;
  TKXServerEnumerator& operator=(const TKXServerEnumerator&) = delete;

  // The base knows no property: false, and GetProp leaves the value Empty.
  virtual bool SetProp(int /*prop*/, const Variant& /*value*/) { return false; }
  virtual bool GetProp(int /*prop*/, Variant& value) {
    value = Variant();
    return false;
  }
  // Fills list with the names of the servers found.
  virtual void GetServerList(TStrings& list) = 0;
};
