/*
 * Fills input-type templates for a parameter and parses raw values through the resulting Defs.
 * Filling runs down the nested templates until a ParamBasedType hands itself to the parameter, and
 * a null answer travels back up as "no such input". The wrapping templates then adjust the Def
 * they got, for example by making it a list or adding variants. Parsing enters through
 * VariableOrParseD, which either passes a value on or calls the Def's ParseArgs; for lists that
 * leads to ListOf::Parse and back to VariableOrParseD for each item.
 */
#include "core/schema/model/template/template.h"

#include "absl/strings/str_join.h"
#include "lib/base/exit.h"

namespace tessaro::template_ {
namespace {

std::string VariantsText(const std::vector<VariantDef>& variants) {
  return "[" +
         absl::StrJoin(variants, " ",
                       [](std::string* out, const VariantDef& v) {
                         out->append(v.VariantType == nullptr ? "<nil>" : v.VariantType->String());
                       }) +
         "]";
}

// The sibling of a field or argument definition: name, type and description
// only.
template <class D>
std::unique_ptr<D> Sibling(const VariantDef& variant, const D& def) {
  // Both the kind and the Def of the variant are dereferenced here, so neither may be null.
  auto out = std::make_unique<D>();
  const std::string& suffix = variant.VariantType->FieldSuffix();
  out->name = def.name + suffix;
  out->type = variant.Def->Type;
  out->description = base::Sprintf("✨ `%s` server value variant of `%s` (%s)", suffix, def.name, def.description);
  return out;
}

}  // namespace

// Param itself declares no text, so printing depends on whether the concrete class is also
// graph::Printable. If not, the name of its C++ class stands in.
std::string ParamText(const Param& p) {
  if (const auto* printable = dynamic_cast<const graph::Printable*>(&p)) return base::Sprintf("%v", *printable);
  return base::internal::DemangledName(typeid(p).name());
}

std::string ParamTypeName(const Param& p) {
  if (const auto* printable = dynamic_cast<const graph::Printable*>(&p)) return std::string(printable->TypeName());
  return base::internal::DemangledName(typeid(p).name());
}

// ---- VariantDef ----

std::unique_ptr<graphql::FieldDefinition> VariantDef::OfField(const graphql::FieldDefinition& def) const {
  return Sibling(*this, def);
}

std::unique_ptr<graphql::ArgumentDefinition> VariantDef::OfArg(const graphql::ArgumentDefinition& def) const {
  return Sibling(*this, def);
}

// ---- template kinds ----

DefPtr ParamBasedType::FillTemplate(const ParamPtr& p) const {
  if (p == nullptr) return nullptr;
  // The parameter sees the concrete template through this reference and picks the input by it.
  return p->FillTemplateInParam(*this);
}

DefPtr Const::FillTemplate(const ParamPtr&) const {
  auto def = std::make_shared<Def>();
  def->Type = graphql::Type::Named(Name);
  return def;
}

// There is no return statement, which relies on BrokenInvariant not returning.
listbuilder::ListBuilderPtr Const::ListBuilder(const ParamPtr& p) const {
  // %T and %v of the parameter, spelled out: the parameter is not a value
  // Sprintf could name.
  base::BrokenInvariant("Const(%s).ListBuilder(%s %s) is called with unexpected type", Name,
                        p == nullptr ? "<nil>" : ParamTypeName(*p), p == nullptr ? "<nil>" : ParamText(*p));
}

DefPtr Fixed::FillTemplate(const ParamPtr&) const { return Type->FillTemplate(Param); }

listbuilder::ListBuilderPtr Fixed::ListBuilder(const ParamPtr&) const { return Type->ListBuilder(Param); }

listbuilder::ListBuilderPtr ID::ListBuilder(const ParamPtr& p) const { return With->ListBuilder(p); }

DefPtr ListOf::FillTemplate(const ParamPtr& p) const {
  DefPtr elem = Elem->FillTemplate(p);
  if (elem == nullptr) return nullptr;
  // This changes the element's Def in place, which is allowed because each fill makes a new one.
  // Int becomes [Int!].
  elem->Type.non_null = true;
  auto def = std::make_shared<Def>();
  // Copied before the next line moves the element type away.
  graphql::Position position = elem->Type.position;
  def->Type = graphql::Type::ListOf(std::move(elem->Type));
  def->Type.position = position;
  // Captures the element template and the parameter by shared pointer, not this ListOf or the
  // filled element. The function may thus outlive a temporary ListOf, as in
  // Variants::FillTemplate.
  def->ParseArgs = [elem_template = Elem, p](const ParseArgsInfo& info, const ev::Reporter& r, const Raw& v) {
    return Parse(elem_template, info, r, p, v);
  };
  return def;
}

listbuilder::ListBuilderPtr ListOf::ListBuilder(const ParamPtr&) const { return listbuilder::NewAny(); }

std::any ListOf::Parse(const TypePtr& elem, const ParseArgsInfo& info, const ev::Reporter& r, const ParamPtr& p,
                       const Raw& v) {
  // The builder gathers the items of one list, so each parse gets its own.
  listbuilder::ListBuilderPtr builder = elem->ListBuilder(p);
  DefPtr def = elem->FillTemplate(p);
  if (builder == nullptr || def == nullptr) {
    r({ev::Message("does not support List")});
    return {};
  }
  auto parse_item = [&](int i, const Raw& item) {
    ev::Reporter item_r = ev::Then(r, {ev::ArgPath({i})});
    // The result is added even when it is empty, so the builder also hears of null and failed
    // items and decides what to do with them.
    builder->Add(item_r, VariableOrParseD(info, item_r, *def, item));
  };
  if (v.is_list()) {
    const Raw::List& items = v.list();
    request::StopEvery stop(info.Stop);
    for (size_t i = 0; i < items.size(); ++i) {
      // A caller that left ends a long list here; its compile is dropped.
      if (base::Error err = stop.Stopped()) {
        r({ev::Message("%v", err)});
        // The items parsed so far are dropped with the builder.
        return {};
      }
      parse_item(static_cast<int>(i), items[i]);
    }
  } else {
    // A single value x is parsed like [x], with index 0 in its path. A null or variable given for
    // the whole list doesn't get here through VariableOrParseD, which passes it on earlier.
    parse_item(0, v);
  }
  return builder->Result(r);
}

DefPtr NonNull::FillTemplate(const ParamPtr& p) const {
  DefPtr def = Type->FillTemplate(p);
  // With variants the type must stay nullable: a caller who gives only `id_expr` leaves out `id`,
  // and a non-null `id` would forbid that.
  if (def != nullptr && def->Variants.empty()) def->Type.non_null = true;
  return def;
}

listbuilder::ListBuilderPtr NonNull::ListBuilder(const ParamPtr& p) const { return Type->ListBuilder(p); }

listbuilder::ListBuilderPtr SelfType::ListBuilder(const ParamPtr& p) const {
  // The cast is also null for a null parameter, so the check below covers both cases.
  auto type = std::dynamic_pointer_cast<const value::DataType>(p);
  if (type == nullptr) {
    base::BrokenInvariant("Self.ListBuilder(%s %s) is called with unexpected type",
                          p == nullptr ? "<nil>" : ParamTypeName(*p), p == nullptr ? "<nil>" : ParamText(*p));
  }
  return listbuilder::NewValue(std::move(type));
}

const std::shared_ptr<const SelfType>& Self() {
  static const auto* self = new std::shared_ptr<const SelfType>(std::make_shared<const SelfType>());
  return *self;
}

const TypePtr& SelfList() {
  static const auto* list = new TypePtr(ListOf::Make(Self()));
  return *list;
}

// Compares the class, not the address, so a SelfType other than the shared one counts too.
bool IsSelf(const Type& t) { return dynamic_cast<const SelfType*>(&t) != nullptr; }

DefPtr Variants::FillTemplate(const ParamPtr& p) const {
  bool self_list = false;
  // One kind that asks for it is enough to turn the base into a list for all the kinds.
  for (const VariantTypePtr& kind : Kinds) self_list = self_list || kind->ForSelfList();
  DefPtr base = self_list ? SelfList()->FillTemplate(p) : Self()->FillTemplate(p);
  if (base == nullptr) return nullptr;
  // Only the type and the parsing of the base are carried over below, so variants it already had
  // would be lost without notice.
  if (!base->Variants.empty()) {
    base::BrokenInvariant("Self.FillTemplate(%v) created *Def with Variants %v already",
                          p == nullptr ? "<nil>" : ParamText(*p), VariantsText(base->Variants));
  }
  auto def = std::make_shared<Def>();
  def->Type = std::move(base->Type);
  def->ParseArgs = std::move(base->ParseArgs);
  def->AlwaysParseArgs = base->AlwaysParseArgs;
  for (const VariantTypePtr& kind : Kinds) {
    DefPtr variant = kind->IsList() ? ListOf(kind).FillTemplate(p) : kind->FillTemplate(p);
    // The parameter doesn't support this kind. Variants can thus be shorter than Kinds, and
    // positions in the two need not match.
    if (variant == nullptr) continue;
    if (!variant->Variants.empty()) {
      base::BrokenInvariant("Cannot nest *Def with Variants (%v) already under VariantType %q.",
                            VariantsText(variant->Variants), kind->String());
    }
    def->Variants.push_back(VariantDef{kind, std::move(variant)});
  }
  return def;
}

listbuilder::ListBuilderPtr Variants::ListBuilder(const ParamPtr& p) const { return Self()->ListBuilder(p); }

// ---- parsing ----

std::any VariableOrParseD(const ParseArgsInfo& info, const ev::Reporter& r, const Def& def, const Raw& v) {
  if (!def.AlwaysParseArgs) {
    if (v.is_null()) return {};
    if (v.is_node()) return v.node();
  }
  // Checked only after null and variables have been passed on, so a Def without a parse function
  // fails only when a value really needs parsing.
  if (!def.ParseArgs) base::BrokenInvariant("%v is declared without a parse function", def.Type);
  return def.ParseArgs(info, ev::Then(r, {ev::ArgType(def.Type)}), v);
}

DefPtr Wrap(const DefPtr& def, PostFunc post) {
  if (def == nullptr) return nullptr;
  // A copy without variants, so that later changes to `def` by its owner don't reach the wrapped
  // parser.
  auto inner = std::make_shared<Def>();
  inner->Type = def->Type;
  inner->ParseArgs = def->ParseArgs;
  inner->AlwaysParseArgs = def->AlwaysParseArgs;
  auto out = std::make_shared<Def>();
  out->Type = def->Type;
  // Without this, VariableOrParseD would pass a variable on directly and `post` would not see it.
  // The original flag lives on in `inner`, which still decides whether `def` parses null and
  // variables itself.
  out->AlwaysParseArgs = true;
  out->ParseArgs = [inner, post](const ParseArgsInfo& info, const ev::Reporter& r, const Raw& v) -> std::any {
    std::any parsed = VariableOrParseD(info, r, *inner, v);
    if (!parsed.has_value()) return {};
    return post(info, r, std::move(parsed));
  };
  // Variants have no variants of their own, so this recursion goes one level deep.
  for (const VariantDef& variant : def->Variants)
    out->Variants.push_back(VariantDef{variant.VariantType, Wrap(variant.Def, post)});
  return out;
}

}  // namespace tessaro::template_
