/*
 * Keeps one table from parse function names to functions and answers lookups in it. The keys are
 * put together from scalar names, so a binding has to spell them exactly, as in
 * parseInt64ListUpdate.
 */
#include "core/schema/model/scalar/literal/variants.h"

#include <map>
#include <string>

#include "core/schema/model/scalar/literal/variants_internal.h"
#include "lib/base/exit.h"

namespace tessaro::literal {

namespace {

const std::map<std::string, template_::ParseArgsFunc, std::less<>>& Parsers() {
  // The lambda runs once, on the first lookup, with concurrent first callers waiting for it. The
  // map is not deleted, so lookups during static destruction still find it.
  static const auto* parsers = [] {
    using namespace internal;
    auto* m = new std::map<std::string, template_::ParseArgsFunc, std::less<>>();
    // Date is left out because this pattern would name its input "Date_Expr".
    for (const char* scalar : {"String", "Int", "Boolean", "Float", "UUID", "Int64", "Timestamp", "Any"}) {
      (*m)[std::string("parse") + scalar + "Expr"] = ExprParser(scalar, std::string(scalar) + "_Expr");
    }
    // Its message has always read so.
    (*m)["parseDateExpr"] = ExprParser("Date", "DateExpr");
    (*m)["parseTimestampRelative"] = ParseTimestampRelative;
    (*m)["parseDateRelative"] = ParseDateRelative;
    for (const char* scalar : {"Int", "Float", "Int64"}) {
      (*m)[std::string("parse") + scalar + "Update"] = UpdateParser(scalar);
    }
    for (const char* scalar : {"Date", "Timestamp"}) {
      (*m)[std::string("parse") + scalar + "Update"] = DateTimestampUpdateParser(scalar);
    }
    for (const char* scalar : {"String", "Int", "Boolean", "Float", "UUID", "Int64", "Date", "Timestamp", "Any"}) {
      (*m)[std::string("parse") + scalar + "ListUpdate"] = ListUpdateParser(scalar);
    }
    (*m)["parseVectorEmbed"] = ParseVectorEmbed;
    return m;
  }();
  return *parsers;
}

}  // namespace

template_::ParseArgsFunc VariantParser(std::string_view name) {
  // The map's std::less<> lets find take the string_view without building a std::string.
  auto it = Parsers().find(name);
  if (it == Parsers().end()) base::BrokenInvariant("no variant parser is called %s", name);
  return it->second;
}

}  // namespace tessaro::literal
