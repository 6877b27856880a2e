/*
 * Converts execution-graph nodes to and from their stored protobuf messages. A kind with its own
 * message case is registered as an instance, a writer and a reader; the other kinds are registered
 * by instance alone. Writers and readers recurse through the same registry for child nodes and
 * through its DataType registry for types, so converting one node converts the tree beneath it,
 * and a failure below is passed up. Lambdas that convert children hold the registry by reference,
 * so it must outlive them and stay at its address.
 */
#include "core/plan/step/graph/builtin.h"

#include "core/plan/step/graph/generic.h"
#include "core/plan/step/graph/kinds.h"

namespace tessaro::stepgraph {
namespace {

// The message of an optional child, for reading.
template <class M>
const M* Opt(bool has, const M& m) {
  // Protobuf getters return a default instance for an unset message, so the flag is what tells
  // absent from empty. The pointer refers into the caller's message and is valid only while that
  // message lives.
  return has ? &m : nullptr;
}

// Null in gives null out with no error, while a node that is not a value is an error. Literals
// rely on this difference to tell a missing value from a wrong one.
base::Result<value::ValuePtr> AsValue(const graph::NodePtr& n) {
  if (n == nullptr) return value::ValuePtr();
  auto v = std::dynamic_pointer_cast<const value::Value>(n);
  if (v == nullptr) return base::Errorf("%T is not a value.Value", n);
  return v;
}

// A value node in the `node` case of a Value; no case for no node.
base::Result<step::Value> NodeValue(const Registry& r, const request::Context& ctx, const graph::NodePtr& n) {
  step::Value v;
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> msg, r.ToProto(ctx, n));
  // release() hands ownership to v. With no message the case stays unset, which ValueNode detects
  // through has_node().
  if (msg != nullptr) v.set_allocated_node(msg.release());
  return v;
}

// Mirrors NodeValue. The registry can return nodes that are not values, so the result must pass
// through AsValue before a literal can hold it.
base::Result<value::ValuePtr> ValueNode(const Registry& r, const request::Context& ctx, const step::Value& v) {
  BASE_ASSIGN_OR_RETURN(graph::NodePtr n, r.FromProto(ctx, Opt(v.has_node(), v.node())));
  return AsValue(n);
}

}  // namespace

base::Result<step::ExprInput> ExprInputToProto(const request::Context& ctx, const stepdatatype::Registry& types,
                                               const bindings::Input& in) {
  step::ExprInput msg;
  if (in.hasVars()) {
    // Calling mutable_vars() marks the field present even when Entries is empty, so an empty vars
    // object does not read back as absent vars. The response below works the same way.
    BASE_ASSIGN_OR_RETURN(*msg.mutable_vars(), types.ObjectToProto(ctx, in.vars().Entries));
  }
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::DataType> this_type, types.ToProto(ctx, in.this_()));
  // A null this_type leaves the field unset. The non-null flag is stored beside it, so it survives
  // even without a type.
  msg.set_allocated_this_type(this_type.release());
  msg.set_this_non_null(in.thisNonNull());
  if (in.hasResponse()) {
    BASE_ASSIGN_OR_RETURN(*msg.mutable_response(), types.ObjectToProto(ctx, in.response().Entries));
  }
  return msg;
}

base::Result<bindings::Input> ExprInputFromProto(const request::Context& ctx, const stepdatatype::Registry& types,
                                                 const step::ExprInput& msg) {
  bindings::Input in;
  if (msg.has_vars()) {
    BASE_ASSIGN_OR_RETURN(std::vector<value::ObjectEntry> vars, types.ObjectFromProto(ctx, &msg.vars()));
    in = in.WithVars(value::Object(std::move(vars)));
  }
  BASE_ASSIGN_OR_RETURN(value::DataTypePtr this_type,
                        types.FromProto(ctx, Opt(msg.has_this_type(), msg.this_type())));
  // Either part alone is enough to call WithThis: a null type with the flag set still keeps the
  // flag. With neither, the input stays as it was.
  if (this_type != nullptr || msg.this_non_null()) in = in.WithThis(std::move(this_type), msg.this_non_null());
  if (msg.has_response()) {
    BASE_ASSIGN_OR_RETURN(std::vector<value::ObjectEntry> response, types.ObjectFromProto(ctx, &msg.response()));
    in = in.WithResponse(value::Object(std::move(response)));
  }
  return in;
}

// Each writer selects its message case through the matching mutable_ call, and each reader assumes
// that same case is set, since the getter of another case would yield only defaults. Writer and
// reader of a kind must therefore be changed together.
void RegisterOwnCaseKinds(Registry& r) {
  // Reading compiles nothing again: the node gets back its text, its checked
  // expression, its input and its output type.
  RegisterKind<graphcel::Expr>(
      r, std::make_shared<const graphcel::Expr>("", tessaro::cel::CheckedExpr(), bindings::Input(), nullptr),
      [&r](const request::Context& ctx, const graphcel::Expr& e) -> base::Result<step::Node> {
        step::Node msg;
        step::Expr* out = msg.mutable_expr();
        out->set_original(e.Original);
        *out->mutable_compiled() = e.Compiled;
        BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::DataType> type, r.DataType->ToProto(ctx, e.OutputType));
        out->set_allocated_output_type(type.release());
        BASE_ASSIGN_OR_RETURN(*out->mutable_input(), ExprInputToProto(ctx, *r.DataType, e.Input));
        return msg;
      },
      [&r](const request::Context& ctx, const step::Node& msg) -> base::Result<std::shared_ptr<const graphcel::Expr>> {
        const step::Expr& e = msg.expr();
        BASE_ASSIGN_OR_RETURN(value::DataTypePtr type,
                              r.DataType->FromProto(ctx, Opt(e.has_output_type(), e.output_type())));
        // An unset input yields the default message, which has no vars, this type or response, so
        // it needs no presence test here.
        BASE_ASSIGN_OR_RETURN(bindings::Input input, ExprInputFromProto(ctx, *r.DataType, e.input()));
        return std::make_shared<const graphcel::Expr>(e.original(), e.compiled(), std::move(input), std::move(type));
      });

  RegisterKind<variable::Variable>(
      r, std::make_shared<const variable::Variable>("", nullptr),
      [](const request::Context&, const variable::Variable& v) -> base::Result<step::Node> {
        step::Node msg;
        msg.mutable_variable()->set_name(v.Name);
        return msg;
      },
      [](const request::Context&, const step::Node& msg) -> base::Result<std::shared_ptr<const variable::Variable>> {
        // Only the name is stored; where the type matters, the writer wraps
        // the reference in Of or FormatParam.
        return std::make_shared<const variable::Variable>(msg.variable().name(), nullptr);
      });

  RegisterKind<graph::Field>(
      r, graph::Field::Make(nullptr, ""),
      [&r](const request::Context& ctx, const graph::Field& f) -> base::Result<step::Node> {
        step::Node msg;
        // When ToProto gives no message, the child field stays unset, and the reader's has_node()
        // test then passes null to FromProto instead of an empty node.
        BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> node, r.ToProto(ctx, f.Node));
        msg.mutable_field()->set_allocated_node(node.release());
        msg.mutable_field()->set_field(f.Key);
        return msg;
      },
      [&r](const request::Context& ctx, const step::Node& msg) -> base::Result<std::shared_ptr<const graph::Field>> {
        const step::Field& f = msg.field();
        BASE_ASSIGN_OR_RETURN(graph::NodePtr node, r.FromProto(ctx, Opt(f.has_node(), f.node())));
        return graph::Field::Make(std::move(node), f.field());
      });

  RegisterKind<graph::AnyExist>(
      r, std::make_shared<const graph::AnyExist>(graph::NodeList{}),
      [&r](const request::Context& ctx, const graph::AnyExist& a) -> base::Result<step::Node> {
        step::Node msg;
        // Going through mutable_any_exist() selects the case even for zero nodes, so an empty
        // AnyExist still differs from a message with no case.
        BASE_ASSIGN_OR_RETURN(*msg.mutable_any_exist()->mutable_nodes(), r.ListToProto(ctx, a.Nodes));
        return msg;
      },
      [&r](const request::Context& ctx, const step::Node& msg) -> base::Result<std::shared_ptr<const graph::AnyExist>> {
        BASE_ASSIGN_OR_RETURN(graph::NodeList nodes, r.ListFromProto(ctx, msg.any_exist().nodes()));
        return std::make_shared<const graph::AnyExist>(std::move(nodes));
      });

  // Holds the same content as AnyExist, a list of nodes, so only the message case tells the two
  // apart on reading.
  RegisterKind<graph::Sequence>(
      r, std::make_shared<const graph::Sequence>(graph::NodeList{}),
      [&r](const request::Context& ctx, const graph::Sequence& s) -> base::Result<step::Node> {
        step::Node msg;
        BASE_ASSIGN_OR_RETURN(*msg.mutable_sequence()->mutable_nodes(), r.ListToProto(ctx, s.Nodes));
        return msg;
      },
      [&r](const request::Context& ctx, const step::Node& msg) -> base::Result<std::shared_ptr<const graph::Sequence>> {
        BASE_ASSIGN_OR_RETURN(graph::NodeList nodes, r.ListFromProto(ctx, msg.sequence().nodes()));
        return std::make_shared<const graph::Sequence>(std::move(nodes));
      });

  RegisterKind<plansql::Template>(
      r, std::make_shared<const plansql::Template>("", graph::NodeList{}),
      [&r](const request::Context& ctx, const plansql::Template& t) -> base::Result<step::Node> {
        step::Node msg;
        msg.mutable_sql()->set_sql(t.SQL);
        // The order of parameters must be kept, because counts holds positions in this list.
        BASE_ASSIGN_OR_RETURN(*msg.mutable_sql()->mutable_parameters(), r.ListToProto(ctx, t.Params));
        msg.mutable_sql()->mutable_counts()->Add(t.Counts.begin(), t.Counts.end());
        msg.mutable_sql()->mutable_counted_sql()->Add(t.CountedSQL.begin(), t.CountedSQL.end());
        return msg;
      },
      [&r](const request::Context& ctx, const step::Node& msg) -> base::Result<std::shared_ptr<const plansql::Template>> {
        const step::SQLTemplate& sql = msg.sql();
        BASE_ASSIGN_OR_RETURN(graph::NodeList params, r.ListFromProto(ctx, sql.parameters()));
        std::vector<int64_t> counts(sql.counts().begin(), sql.counts().end());
        std::vector<std::string> counted(sql.counted_sql().begin(), sql.counted_sql().end());
        // A stored plan is outside input: its count slots must name distinct
        // parameters in order and come with their text pieces.
        bool valid = counts.empty() ? counted.empty() : counted.size() == counts.size() + 1;
        // With 3 parameters, counts {0, 2} and 3 text pieces pass. {2, 0} fails because slots must
        // rise, {1, 1} because they must differ, and {0, 3} because the last index is 2. The i ==
        // 0 test keeps the first slot from looking at a previous one, and the loop stops at the
        // first bad slot.
        for (size_t i = 0; valid && i < counts.size(); ++i) {
          valid = counts[i] >= 0 && static_cast<size_t>(counts[i]) < params.size() && (i == 0 || counts[i - 1] < counts[i]);
        }
        if (!valid) return base::New("SQL template: count slots do not match its parameters");
        // The vectors are moved only now, after the check has finished with their sizes.
        return std::make_shared<const plansql::Template>(sql.sql(), std::move(params), std::move(counts),
                                                         std::move(counted));
      });

  RegisterKind<value::FormatParam>(
      r, std::make_shared<const value::FormatParam>(nullptr, nullptr),
      [&r](const request::Context& ctx, const value::FormatParam& f) -> base::Result<step::Node> {
        step::Node msg;
        // Both halves stay in unique_ptrs until both conversions have succeeded, so a failure of
        // the second frees the first.
        BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> node, r.ToProto(ctx, f.Node));
        BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::DataType> type, r.DataType->ToProto(ctx, f.Type));
        msg.mutable_format_param()->set_allocated_node(node.release());
        msg.mutable_format_param()->set_allocated_type(type.release());
        return msg;
      },
      [&r](const request::Context& ctx,
           const step::Node& msg) -> base::Result<std::shared_ptr<const value::FormatParam>> {
        const step::FormatParam& f = msg.format_param();
        BASE_ASSIGN_OR_RETURN(graph::NodePtr node, r.FromProto(ctx, Opt(f.has_node(), f.node())));
        BASE_ASSIGN_OR_RETURN(value::DataTypePtr type, r.DataType->FromProto(ctx, Opt(f.has_type(), f.type())));
        return std::make_shared<const value::FormatParam>(std::move(node), std::move(type));
      });

  // Stores a node and a type as FormatParam does, but under its own case, so reading restores the
  // same wrapper that was written.
  RegisterKind<value::Of>(
      r, std::make_shared<const value::Of>(nullptr, nullptr),
      [&r](const request::Context& ctx, const value::Of& o) -> base::Result<step::Node> {
        step::Node msg;
        BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> node, r.ToProto(ctx, o.Node));
        BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::DataType> type, r.DataType->ToProto(ctx, o.Type));
        msg.mutable_of()->set_allocated_node(node.release());
        msg.mutable_of()->set_allocated_type(type.release());
        return msg;
      },
      [&r](const request::Context& ctx, const step::Node& msg) -> base::Result<std::shared_ptr<const value::Of>> {
        const step::Of& o = msg.of();
        BASE_ASSIGN_OR_RETURN(graph::NodePtr node, r.FromProto(ctx, Opt(o.has_node(), o.node())));
        BASE_ASSIGN_OR_RETURN(value::DataTypePtr type, r.DataType->FromProto(ctx, Opt(o.has_type(), o.type())));
        return std::make_shared<const value::Of>(std::move(node), std::move(type));
      });

  // Only the index form is stored: the registry moves bodies into the plan's
  // memoised list before it gets here.
  RegisterKind<graphmem::Memorized>(
      r, std::make_shared<const graphmem::Memorized>(nullptr, 0),
      [](const request::Context&, const graphmem::Memorized& m) -> base::Result<step::Node> {
        // A node that still carries its body is refused, since only the index is written and the
        // body would otherwise be dropped without notice.
        if (m.Node != nullptr) {
          return base::New("*graphmem.Memorized should be collected into a separate memorized []*pb.Node list");
        }
        step::Node msg;
        msg.mutable_memorized()->set_index(m.Index);
        return msg;
      },
      [](const request::Context&, const step::Node& msg) -> base::Result<std::shared_ptr<const graphmem::Memorized>> {
        return std::make_shared<const graphmem::Memorized>(nullptr, msg.memorized().index());
      });

  RegisterKind<graphstep::Root>(
      r, std::make_shared<const graphstep::Root>(graph::NodeList{}, false),
      [&r](const request::Context& ctx, const graphstep::Root& root) -> base::Result<step::Node> {
        step::Node msg;
        BASE_ASSIGN_OR_RETURN(*msg.mutable_root()->mutable_nodes(), r.ListToProto(ctx, root.Nodes));
        // The flag is copied, not derived from the nodes, so it must already be right when the
        // Root is built.
        msg.mutable_root()->set_needs_rollback(root.NeedsRollback);
        return msg;
      },
      [&r](const request::Context& ctx, const step::Node& msg) -> base::Result<std::shared_ptr<const graphstep::Root>> {
        BASE_ASSIGN_OR_RETURN(graph::NodeList nodes, r.ListFromProto(ctx, msg.root().nodes()));
        return std::make_shared<const graphstep::Root>(std::move(nodes), msg.root().needs_rollback());
      });

  RegisterKind<graphstep::At>(
      r, std::make_shared<const graphstep::At>("", nullptr, nullptr),
      [&r](const request::Context& ctx, const graphstep::At& at) -> base::Result<step::Node> {
        step::Node msg;
        msg.mutable_at()->set_path(at.Path);
        BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> node, r.ToProto(ctx, at.Node));
        // The two children have separate presence: with a node but no check, only has_node() is
        // true on reading, and the check is looked up as null.
        BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> post_check, r.ToProto(ctx, at.PostCheck));
        msg.mutable_at()->set_allocated_node(node.release());
        msg.mutable_at()->set_allocated_post_check(post_check.release());
        return msg;
      },
      [&r](const request::Context& ctx, const step::Node& msg) -> base::Result<std::shared_ptr<const graphstep::At>> {
        const step::At& at = msg.at();
        BASE_ASSIGN_OR_RETURN(graph::NodePtr node, r.FromProto(ctx, Opt(at.has_node(), at.node())));
        BASE_ASSIGN_OR_RETURN(graph::NodePtr post_check, r.FromProto(ctx, Opt(at.has_post_check(), at.post_check())));
        return std::make_shared<const graphstep::At>(at.path(), std::move(node), std::move(post_check));
      });

  RegisterKind<valueliteral::Object>(
      r, std::make_shared<const valueliteral::Object>(std::map<std::string, value::ValuePtr>{}),
      [&r](const request::Context& ctx, const valueliteral::Object& o) -> base::Result<step::Node> {
        step::Node msg;
        auto* fields = msg.mutable_object_literal()->mutable_fields();
        // A null field value still writes an entry, one without a node, which the reader drops:
        // {a: null, b: X} comes back as {b: X}.
        for (const auto& [name, v] : o.Fields) {
          base::Result<step::Value> field = NodeValue(r, ctx, v);
          // The error is wrapped by hand to add the field name; nested literals thus build up a
          // path to the failing value.
          if (!field.ok()) return base::Errorf("field %s: %w", name, field.error());
          (*fields)[name] = std::move(*field);
        }
        return msg;
      },
      [&r](const request::Context& ctx,
           const step::Node& msg) -> base::Result<std::shared_ptr<const valueliteral::Object>> {
        std::map<std::string, value::ValuePtr> fields;
        // Protobuf maps iterate in no fixed order. The std::map sorts by name, so the result does
        // not depend on it, though which of several bad fields is reported may vary.
        for (const auto& [name, v] : msg.object_literal().fields()) {
          base::Result<value::ValuePtr> field = ValueNode(r, ctx, v);
          if (!field.ok()) return base::Errorf("field %s: %w", name, field.error());
          // An entry whose value reads as no node is absent.
          if (*field != nullptr) fields.emplace(name, std::move(*field));
        }
        return std::make_shared<const valueliteral::Object>(std::move(fields));
      });

  RegisterKind<valueliteral::List>(
      r, std::make_shared<const valueliteral::List>(std::vector<value::ValuePtr>{}, nullptr),
      [&r](const request::Context& ctx, const valueliteral::List& l) -> base::Result<step::Node> {
        step::Node msg;
        step::ListLiteral* out = msg.mutable_list_literal();
        // Null elements are written too, as values with no node; skipping them would shift the
        // positions of later elements.
        for (size_t i = 0; i < l.Elements.size(); ++i) {
          base::Result<step::Value> e = NodeValue(r, ctx, l.Elements[i]);
          if (!e.ok()) return base::Errorf("element %d: %w", i, e.error());
          *out->add_elements() = std::move(*e);
        }
        // The type is stored apart from the elements, so an empty list keeps it as well.
        BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::DataType> type, r.DataType->ToProto(ctx, l.Type));
        out->set_allocated_data_type(type.release());
        return msg;
      },
      [&r](const request::Context& ctx,
           const step::Node& msg) -> base::Result<std::shared_ptr<const valueliteral::List>> {
        const step::ListLiteral& l = msg.list_literal();
        // Every position stays, an element that reads as no node empty.
        std::vector<value::ValuePtr> elements;
        // A list [X, null, Y] comes back with three elements and null at index 1, whereas the
        // object reader drops such an entry.
        for (int i = 0; i < l.elements_size(); ++i) {
          base::Result<value::ValuePtr> e = ValueNode(r, ctx, l.elements(i));
          if (!e.ok()) return base::Errorf("element %d: %w", i, e.error());
          elements.push_back(std::move(*e));
        }
        BASE_ASSIGN_OR_RETURN(value::DataTypePtr type, r.DataType->FromProto(ctx, Opt(l.has_data_type(), l.data_type())));
        return std::make_shared<const valueliteral::List>(std::move(elements), std::move(type));
      });
}

// No writer or reader is given, because these kinds are encoded from their Describe declarations.
// Make takes the values in the order of Fields(), so a field added or moved in one must be added
// or moved in the other.
void RegisterGenericKinds(Registry& r) {
  RegisterGeneric(r, std::make_shared<const jq::ThisIn>());
  RegisterGeneric(r, std::make_shared<const jq::Redact>(std::vector<gql::PathPattern>{}));
  RegisterGeneric(r, std::make_shared<const graphtime::Computed>());
  RegisterGeneric(r, std::make_shared<const graphtime::WrittenTo>(nullptr, ""));
  RegisterGeneric(r, std::make_shared<const graphresolver::Batch>(std::vector<graphresolver::Resolver>{}));
  RegisterGeneric(r, std::make_shared<const coalesce::IfMissing>(nullptr, nullptr));
  RegisterGeneric(r, std::make_shared<const graph::All>(graph::NodeList{}));
  RegisterGeneric(r, std::make_shared<const graphsql::Transaction>(nullptr));
  RegisterGeneric(r, std::make_shared<const graphsql::BatchField>(nullptr, nullptr));
  RegisterGeneric(r, std::make_shared<const graphcel::DenyUnlessTrue>(nullptr));
  RegisterGeneric(r, std::make_shared<const graphcel::RedactError>(nullptr, ""));
  RegisterGeneric(r, std::make_shared<const graphcel::RedactCheckError>(nullptr, ""));
}

// These three share one C++ type and differ only in the value they hold, so the type alone cannot
// identify them as it does for the other kinds.
void RegisterLiteralKinds(Registry& r) {
  r.RegisterLiteral(std::make_shared<const graph::Literal>(base::Value()));
  r.RegisterLiteral(std::make_shared<const graph::Literal>(base::Value::NewList()));
  r.RegisterLiteral(std::make_shared<const graph::Literal>(base::Value::NewObject()));
}

// Registers data types first, then nodes. RegisterObject receives r as the converter for default
// values before the node kinds below are added, so object defaults of those kinds can be converted
// only once this function is done. The node lambdas look types up through r.DataType, so
// data_types must be that same registry, or expressions and typed wrappers would not find the
// types registered here.
void RegisterBuiltinKinds(Registry& r, stepdatatype::Registry& data_types) {
  stepdatatype::RegisterObject(data_types, r);
  stepdatatype::RegisterList(data_types);
  stepdatatype::RegisterCELOnlyType(data_types);
  RegisterOwnCaseKinds(r);
  RegisterGenericKinds(r);
  RegisterLiteralKinds(r);
}

}  // namespace tessaro::stepgraph
