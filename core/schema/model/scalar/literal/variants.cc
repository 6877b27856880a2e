#include "core/schema/model/scalar/literal/variants.h"

#include <map>
#include <string>

#include "lib/base/exit.h"

namespace tessaro::literal {

namespace {

// A parser whose input is declared but not parsed yet: every use reports
// it, so a schema that declares the variant still builds.
template_::ParseArgsFunc NotImplemented(std::string name) {
  return [name = std::move(name)](const template_::ParseArgsInfo&, const ev::Reporter& r,
                                  const template_::Raw&) -> std::any {
    r({ev::Message("%s is not implemented yet", name)});
    return {};
  };
}

const std::map<std::string, template_::ParseArgsFunc, std::less<>>& Parsers() {
  static const auto* parsers = [] {
    auto* m = new std::map<std::string, template_::ParseArgsFunc, std::less<>>();
    for (const char* name : {
             "parseStringExpr",       "parseIntExpr",           "parseBooleanExpr",       "parseFloatExpr",
             "parseUUIDExpr",         "parseInt64Expr",         "parseDateExpr",          "parseTimestampExpr",
             "parseAnyExpr",          "parseTimestampRelative", "parseDateRelative",      "parseIntUpdate",
             "parseFloatUpdate",      "parseInt64Update",       "parseDateUpdate",        "parseTimestampUpdate",
             "parseStringListUpdate", "parseIntListUpdate",     "parseBooleanListUpdate", "parseFloatListUpdate",
             "parseUUIDListUpdate",   "parseInt64ListUpdate",   "parseDateListUpdate",    "parseTimestampListUpdate",
             "parseAnyListUpdate",    "parseVectorEmbed",
         }) {
      (*m)[name] = NotImplemented(name);
    }
    return m;
  }();
  return *parsers;
}

}  // namespace

template_::ParseArgsFunc VariantParser(std::string_view name) {
  auto it = Parsers().find(name);
  if (it == Parsers().end()) base::BrokenInvariant("no variant parser is called %s", name);
  return it->second;
}

}  // namespace tessaro::literal
