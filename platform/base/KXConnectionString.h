// The core layer's connection-string builder: parses "key=value;..." text into parameter
// values and writes the values back, reading and writing them through two callbacks of the
// connection component by parameter code. Stands in for the framework's connection-string unit.
//
// Syntax (that of the common SQL Server client libraries):
// - Pairs are separated by ";"; blanks around keys and values and empty pairs are ignored.
// - A key runs to the first single "="; "==" inside a key stands for one "=". Keys and their
//   synonyms match without regard to case.
// - A value starting with '"' or "'" runs to the matching quote, a doubled quote standing for
//   one; a value starting with "{" runs to "}", "}}" standing for one "}". Only blanks may
//   follow before the next ";". Any other value runs to the next ";" (trailing blanks dropped).
// - Writing quotes every value that is not plain text (letters, digits, inner blanks and
//   !#$%&()*+,-./:@\_|) with '"', doubling the quotes inside, so that no value can end its
//   pair early or add a key.
// - Setting the text first parses and converts every pair (any failure leaves all values
//   untouched), then sets every parameter, highest priority first: the value read or, for a
//   key the text does not name, its default. A key named twice takes its last value.
// - Writing lists the parameters highest priority first in registration order and leaves out
//   those whose value is Null, written as empty, equal to the default or to one of its
//   not-written values.
#pragma once

#include <functional>
#include <vector>

#include "rtl/RtlVariant.h"

// A connection string that does not parse, names an unknown key or holds a refused value.
RTL_EXCEPTION(EConnectionStringError, EDatabaseError);

// Texts of the builder's errors (Format arguments as named).
extern const String SConnectStringMalformed;    // position (1-based)
extern const String SUnknownConnectParam;       // key
extern const String SInvalidConnectParamValue;  // key, value text
extern const String SConnectParamInvalidChar;   // the character

// The host's reading of a text as a Boolean: "True"/"False" in any case, or a number
// (0 false, any other true).
bool TryStrToBool(std::u16string_view text, bool& value);

enum TConnectionStringParamType { cptString, cptInteger, cptBoolean, cptEnum };

// The identifiers of an enumeration by ordinal ("ivIPv4", "ivIPv6", ...).
struct TEnumTypeInfo {
  std::vector<String> Names;
};

struct TConnectionStringParam {
  int Priority = 0;
  String Name;
  std::vector<String> Synonyms;
  int Code = 0;
  TConnectionStringParamType DataType = cptString;
  const TEnumTypeInfo* TypeInfo = nullptr;  // for cptEnum (and informative otherwise)
  Variant DefaultValue;
  std::vector<Variant> NotWrittenValues;  // values written as if they were the default
};

// One "key=value" pair as the text holds it; Quoted when the value was in quotes or braces.
struct TConnectionStringPair {
  String Key;
  String Value;
  bool Quoted = false;
};

// The pairs of a connection string in text order (duplicates kept). EConnectionStringError
// (SConnectStringMalformed) for a pair without "=", an empty key, an unterminated quote or
// brace, or text after a closing quote.
std::vector<TConnectionStringPair> ParseConnectionString(std::u16string_view text);
// A value as written into a connection string: bare when plain text, else in double quotes.
String QuoteConnectionStringValue(std::u16string_view value, bool always = false);

class TKXConnectionStringBuilder {
 public:
  using TGetConnectionStringParam = std::function<Variant(int code)>;
  using TSetConnectionStringParam = std::function<void(int code, const Variant& value)>;

  // Registers the layer's own keys: "Login Prompt" (-1), "Pooling" (-2), "Connection
  // Lifetime" (-3), "Max Pool Size" (-4), "Min Pool Size" (-5), "Validate Connection" (-6)
  // and "Connection Timeout" (-7).
  TKXConnectionStringBuilder(TGetConnectionStringParam getParam, TSetConnectionStringParam setParam);
  virtual ~TKXConnectionStringBuilder() = default;
  TKXConnectionStringBuilder(const TKXConnectionStringBuilder&) = delete;
  TKXConnectionStringBuilder& operator=(const TKXConnectionStringBuilder&) = delete;

  String ConnectionString();
  virtual void SetConnectionString(std::u16string_view text);

  const std::vector<TConnectionStringParam>& Params() const { return params_; }
  // By key or synonym (any case); nullptr when none.
  const TConnectionStringParam* FindParam(std::u16string_view key) const;
  const TConnectionStringParam* FindParamByCode(int code) const;

  // The value of a parameter for writing (the base: the component's value for its code).
  virtual Variant GetParamValue(const TConnectionStringParam& param);
  // Stores a parameter's value (the base: the component's setter for its code).
  virtual void SetParamValue(const TConnectionStringParam& param, const Variant& value);
  // A value as it is written into the text (quoted as needed).
  virtual String ConvertVarToStr(const TConnectionStringParam& param, const Variant& value);
  // The value of a text read for a parameter, by its type: strings as they are; integers in
  // decimal (32-bit); Booleans as TryStrToBool reads them or "Yes"/"No"; enumerations by
  // identifier with or without its lower-case prefix ("ivIPv6" or "IPv6"), or by ordinal.
  // EConnectionStringError (SInvalidConnectParamValue) otherwise.
  virtual Variant ConvertStrToVar(const TConnectionStringParam& param, const String& text);
  // Checks a value read for a key before it is converted; quoted tells that the text had it
  // in quotes or braces. The base accepts everything.
  virtual void CheckParamValue(const String& key, const String& value, bool quoted);

 protected:
  void AddParam(int priority, String name, std::vector<String> synonyms, int code,
                TConnectionStringParamType dataType, Variant defaultValue,
                const TEnumTypeInfo* typeInfo = nullptr, std::vector<Variant> notWrittenValues = {});
  void DeleteParam(int code);
  // The component's callbacks, for parameters that read or write other codes.
  Variant GetParam(int code) const { return getParam_(code); }
  void SetParam(int code, const Variant& value) const { setParam_(code, value); }
  // EConnectionStringError with SInvalidConnectParamValue for the parameter and text.
  [[noreturn]] static void InvalidValue(const TConnectionStringParam& param, const String& text);

 private:
  // Indices of params_ by priority, highest first, registration order kept.
  std::vector<size_t> ByPriority() const;

  TGetConnectionStringParam getParam_;
  TSetConnectionStringParam setParam_;
  std::vector<TConnectionStringParam> params_;
};
