// The form parser with the rules that carry BDE and ADO components' properties over to
// the SQL Server components; the migration wizard creates its replacers with it.
#pragma once

#include "migwizard/FormParser.h"

class TMSFormParser : public TFormParser {
 public:
  using TFormParser::TFormParser;

  void ProcessProperty(const String& propName, const String& propValue) override;
};
