// Column defaults: @default(value:), @default(sql:) or @default(expr:) turned
// into one typed value of the column.

#include <algorithm>
#include <any>
#include <utility>

#include "absl/strings/str_join.h"
#include "core/operation/node/value/sql.h"
#include "core/plan/sql/sql.h"
#include "core/schema/model/model.h"
#include "core/schema/model/scalar/literal/variants.h"
#include "core/schema/model/template/servervalue/servervalue.h"
#include "lib/base/value_json.h"

namespace tessaro::model {

namespace {

// The two forms of a generated UUID, which need the extension "uuid-ossp".
bool IsGeneratedUUID(const value::ValuePtr& v) {
  // The bare generator is tried first, then the one wrapped in StringifyUUID. A dynamic_cast of
  // null gives null, so a null value counts as not generated.
  if (dynamic_cast<const literal::GenerateUUIDV4In*>(v.get()) != nullptr) return true;
  auto s = dynamic_cast<const literal::StringifyUUID*>(v.get());
  return s != nullptr && dynamic_cast<const literal::GenerateUUIDV4In*>(s->Value.get()) != nullptr;
}

}  // namespace

void Field::settleDefault() {
  // The flag is set before parsing, so a later call, even one made while the parse is running,
  // returns at once and errors are not reported twice.
  if (default_settled_) return;
  default_settled_ = true;
  db_default_ = parseDefaults();
}

// Each argument given is noted in `present`, and only the first of them can set the result. With
// both value: and sql:, a usable value: is kept, the SQL is dropped and the error about several
// arguments is still reported. A field without the directive gives null and no error.
value::ValuePtr Field::parseDefaults() {
  std::shared_ptr<directive::proto::Default> d = DMap().Get<directive::proto::Default>("default");
  if (d == nullptr) return nullptr;
  Model& m = object_->model();
  ev::Reporter r = ev::Then(add_err_, {ev::On({.Directive = "default"})});

  // The column type: a built-in scalar or a user enum.
  scalar::ScalarPtr scalar;
  userenum::DefinitionPtr user_enum;
  label::FieldKind kind = FieldKind();
  if (kind == label::FieldKind::kEnum || kind == label::FieldKind::kEnumList) {
    user_enum = EnumTo();
  } else if (kind == label::FieldKind::kScalar || kind == label::FieldKind::kScalarList) {
    scalar = ScalarTo();
  }
  // Past this return exactly one of the two pointers is set, which the casts in the expr: branch
  // rely on.
  if (scalar == nullptr && user_enum == nullptr) {
    r({ev::Message(m.Has("user_enum") ? "Fields annotated with @default must be a scalar or user defined enum fields"
                                      : "Fields annotated with @default must be a scalar field")});
    return nullptr;
  }
  std::string_view kind_word = scalar != nullptr ? "scalar" : "enum";

  std::vector<std::string> present;
  value::ValuePtr result;
  auto offer = [&](value::ValuePtr v) {
    // The size test needs each branch to add its name before it offers. A second argument finds
    // two names here, so it can neither replace the result nor require the extension.
    if (v == nullptr || present.size() != 1) return;
    result = std::move(v);
    if (IsGeneratedUUID(result)) m.AddRequiredExtension("uuid-ossp");
  };

  if (d->has_value()) {
    present.push_back("value");
    ev::Reporter rv = ev::Then(r, {ev::On({.DirectiveArgument = "value"})});
    if (IsArray() && isEmbed()) rv({ev::Message("Not supported on embedded array fields for now")});
    base::Value plain = base::FromProtoValue(d->value());
    // A null on a nullable field offers nothing, but "value" stays in `present`, so the check for
    // a missing argument at the end does not fire.
    if (!plain.is_null()) {
      template_::Raw raw = template_::Raw::FromValue(plain);
      if (scalar != nullptr) {
        base::Result<value::ValuePtr> coerced = scalar->Coerce(raw);
        if (coerced.ok()) {
          offer(std::move(coerced).value());
        } else {
          rv({ev::Message("%s %s got %v", kind_word, TypeName(), coerced.error())});
        }
      } else {
        // Unlike the scalar branch, a bad text still yields a value: Coerce pairs its error with a
        // placeholder of the enum, so the result is not null although an error was reported.
        auto [coerced, err] = user_enum->Coerce(raw);
        if (err) rv({ev::Message("%s %s got %v", kind_word, TypeName(), err)});
        offer(std::move(coerced));
      }
    } else if (NonNull()) {
      rv({ev::Message("Cannot default to null on non-nullable field")});
    }
  }

  if (!d->sql().empty()) {
    present.push_back("sql");
    // The developer's own SQL, used as written in the column's DDL; it is
    // never combined with request data. A NUL would cut it short.
    if (d->sql().find('\0') != std::string::npos) {
      r({ev::Message("SQL text must not contain a NUL character"), ev::On({.DirectiveArgument = "sql"})});
    } else {
      offer(std::make_shared<value::SQLLiteral>(nullptr, plansql::SchemaSQL(d->sql()), ColumnDataType()));
    }
  }

  if (!d->expr().empty()) {
    present.push_back("expr");
    ev::Reporter re = ev::Then(r, {ev::On({.DirectiveArgument = "expr"})});
    if (IsArray()) re({ev::Message("Not supported on array fields for now")});
    const template_::Param& param = scalar != nullptr ? static_cast<const template_::Param&>(*scalar)
                                                      : static_cast<const template_::Param&>(*user_enum);
    template_::DefPtr def = param.FillTemplateInParam(*servervalue::ExprServerValue());
    if (def == nullptr || !def->ParseArgs) {
      re({ev::Message("Not supported on fields of type `%s` for now", GQLType())});
    } else {
      std::any parsed = def->ParseArgs(m.ParseArgsInfo(re), re, template_::Raw(d->expr()));
      // The pointer form of any_cast gives null instead of throwing, so the empty result of a
      // failed parse is passed over.
      if (auto* v = std::any_cast<value::ValuePtr>(&parsed)) offer(*v);
    }
  }

  if (present.empty()) r({ev::Message("One of the default args must be specified")});
  if (present.size() > 1) {
    // Sorting fixes the order of the names in the message: value: together with expr: reads "expr,
    // value".
    std::sort(present.begin(), present.end());
    r({ev::Message("Only one of (%s) may be specified", absl::StrJoin(present, ", "))});
  }
  return result;
}

}  // namespace tessaro::model
