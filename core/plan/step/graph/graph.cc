/*
 * Builds the two-way translation between execution graph nodes and the messages stored in a plan.
 * Encoding goes through `Registry::ToProto`, which unwraps inline SQL, swaps memoised bodies for
 * indices and leaves the rest to the main converter; encoders of composite kinds call back into it
 * for their children. Decoding takes the reverse path through `FromProto`, which picks the decoder
 * by the case that is set. Literals are stored as the value they run to, in JSON when that loses
 * nothing and otherwise in opaque bytes. Registration must come before use, and each one is tried
 * on its sample at once.
 */
#include "core/plan/step/graph/graph.h"

#include <cmath>

#include "core/operation/node/value/sql.h"
#include "core/plan/step/graph/opaque.h"
#include "lib/base/unicode.h"
#include "lib/base/value_json.h"

namespace tessaro::stepgraph {
namespace {

constexpr request::ContextKey<MemorizedCollector> kCollectorKey;

// ---- literals ----

// Whether `v` is made only of what the JSON form carries unchanged: null,
// booleans, finite floats, valid UTF-8 texts, and lists and objects of them.
bool JSONSafe(const base::Value& v) {
  // A JSON number reads back as a 64-bit float, so integer kinds count as unsafe even when small:
  // `Int(5)` would return as the float 5. One unsafe element spoils the whole value, so the list
  // [1.5, Int 1] is refused although 1.5 alone would pass.
  switch (v.kind()) {
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBool:
      return true;
    case base::Value::Kind::kFloat:
      return std::isfinite(v.float_value());
    case base::Value::Kind::kString:
      return base::utf8::Valid(v.string_value());
    case base::Value::Kind::kList:
      for (const base::Value& e : *v.list()) {
        if (!JSONSafe(e)) return false;
      }
      return true;
    case base::Value::Kind::kObject:
      for (const auto& [k, e] : *v.object()) {
        // Keys are held to the same UTF-8 rule as texts, because they become string keys in the
        // protobuf message.
        if (!base::utf8::Valid(k) || !JSONSafe(e)) return false;
      }
      return true;
    case base::Value::Kind::kInt:
    case base::Value::Kind::kInt64:
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kTimestamp:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kVector:
    case base::Value::Kind::kRemove:
    case base::Value::Kind::kNumber:
      return false;
  }
  return false;
}

// The JSON form of `v` when it reads back deeply equal.
std::unique_ptr<google::protobuf::Value> JSONForm(const base::Value& v) {
  // The cheap screen comes first, then the converted value is read back and compared, so a
  // difference the screen does not foresee still ends in null. Null here is no error: it tells
  // `toLiteral` to use the opaque form.
  if (!JSONSafe(v)) return nullptr;
  base::Result<google::protobuf::Value> pv = base::ToProtoValue(v);
  if (!pv.ok() || !base::DeepEqual(base::FromProtoValue(*pv), v)) return nullptr;
  return std::make_unique<google::protobuf::Value>(std::move(*pv));
}

// Runs the node with the caller's context and stores the result, so the node's own kind is not
// recorded. A node that cannot run during encoding cannot be written as a literal.
base::Result<std::unique_ptr<step::Node>> toLiteral(const Registry& r, const request::Context& ctx,
                                                    const graph::NodePtr& node) {
  graph::RunResult run = node->Run(ctx);
  if (!run.ok()) {
    return base::Errorf("toLiteral(%T) literal value cannot be resolved: %w, node: %#v", *node, run.error(), *node);
  }
  const base::Value& v = *run;
  auto msg = std::make_unique<step::Node>();
  step::Literal* lit = msg->mutable_literal();
  if (std::unique_ptr<google::protobuf::Value> json = JSONForm(v)) {
    lit->set_allocated_json(json.release());
  } else {
    base::Result<std::string> bytes = opaque::Encode(v);
    if (!bytes.ok()) return base::Errorf("toLiteral(%T) literal value cannot be encoded: %w", *node, bytes.error());
    lit->set_encoded(std::move(*bytes));
    // For human readers of the plan: `fromLiteral` rebuilds the value from `encoded` alone.
    lit->set_debug_string(base::Sprintf("%v", v));
  }
  // The value by itself does not say which schema type it had. A node that declares one gets it
  // stored beside the value, and `fromLiteral` wraps the decoded node in a `value::Of` to restore
  // it; a null type is left out.
  if (const auto* typed = dynamic_cast<const value::HasDataType*>(node.get())) {
    if (value::DataTypePtr type = typed->DataType()) {
      base::Result<std::unique_ptr<step::DataType>> t = r.DataType->ToProto(ctx, type);
      if (!t.ok()) {
        return base::Errorf("toLiteral(%T) literal value DataType() %#v cannot be converted to proto: %w", *node,
                            type, t.error());
      }
      lit->set_allocated_data_type(t->release());
    }
  }
  return msg;
}

base::Result<graph::NodePtr> fromLiteral(const Registry& r, const request::Context& ctx, const step::Node& msg) {
  const step::Literal& lit = msg.literal();
  graph::NodePtr node;
  switch (lit.kind_case()) {
    case step::Literal::kJson: {
      // Every run builds its own value from the stored one.
      auto json = std::make_shared<const google::protobuf::Value>(lit.json());
      node = graph::New::Make([json] { return base::FromProtoValue(*json); });
      break;
    }
    case step::Literal::kEncoded:
      // A set but empty `encoded` holds no value to decode, so it drops through to the same error
      // as a literal with no form at all.
      if (!lit.encoded().empty()) {
        base::Result<base::Value> v = opaque::Decode(lit.encoded());
        if (!v.ok()) return base::Errorf("fromLiteral(literal): %w", v.error());
        if (v->is_list() || v->is_object()) {
          // Runs must not share a mutable value: each gets a copy.
          node = graph::New::Make([v = *v] { return v.Clone(); });
        } else {
          node = std::make_shared<graph::Literal>(*v);
        }
        break;
      }
      [[fallthrough]];
    default:
      return base::Errorf("fromLiteral(%v) unsupported literal kind: %v", lit.ShortDebugString(),
                          converter::SetCase(lit, "kind"));
  }
  if (lit.has_data_type()) {
    base::Result<value::DataTypePtr> type = r.DataType->FromProto(ctx, &lit.data_type());
    if (!type.ok()) {
      return base::Errorf("fromLiteral(%v) failed to parse literal.data_type: %w", lit.ShortDebugString(),
                          type.error());
    }
    // The converter may succeed with a null type; the node then stays unwrapped.
    if (*type != nullptr) node = std::make_shared<value::Of>(std::move(node), std::move(*type));
  }
  return node;
}

}  // namespace

// The collector is shared between the context and the caller: encoding under the returned context
// fills it, and the caller takes the list out afterwards. Use a new one for each plan, since the
// indices count from the start of this list.
std::pair<request::Context, std::shared_ptr<MemorizedCollector>> WithMemorizedCollector(const request::Context& ctx) {
  auto c = std::make_shared<MemorizedCollector>();
  return {ctx.With(kCollectorKey, c), c};
}

// `main_` finds a decoder by the name of the case set in `kind`, while `generic_` goes by the
// `registered_type` text inside the value. `data_type` is kept as a bare pointer, so it must
// outlive the registry.
Registry::Registry(const stepdatatype::Registry* data_type)
    : DataType(data_type),
      main_("*converter.Proto[graph.Node,*step.Node]", converter::OneofKey<step::Node>("kind")),
      generic_("*converter.Proto[graph.Node,*step.Value]", [](const step::Value& v) { return v.registered_type(); }) {}

base::Result<std::unique_ptr<step::Node>> Registry::ToProto(const request::Context& ctx,
                                                            const graph::NodePtr& node) const {
  if (node == nullptr) return std::unique_ptr<step::Node>();
  // The inline SQL is already part of the statement text.
  if (const auto* lit = dynamic_cast<const value::SQLLiteral*>(node.get())) return ToProto(ctx, lit->Node);
  // Just the nodes with a body need the collector. One without a body is already a reference and
  // keeps the index it has.
  if (const auto* m = dynamic_cast<const graphmem::Memorized*>(node.get()); m != nullptr && m->Node != nullptr) {
    BASE_ASSIGN_OR_RETURN(int index, saveMemorizeNode(ctx, node, *m));
    return main_.ToProto(ctx, std::make_shared<const graphmem::Memorized>(nullptr, index));
  }
  return main_.ToProto(ctx, node);
}

// Returns the index of `m` in the collector, encoding its body on the first visit. `node` and `m`
// are the same object: the reference serves as the key and the shared pointer keeps it alive.
base::Result<int> Registry::saveMemorizeNode(const request::Context& ctx, const graph::NodePtr& node,
                                             const graphmem::Memorized& m) const {
  MemorizedCollector* c = ctx.Get(kCollectorKey);
  if (c == nullptr) return base::New("got *graphmem.Memorized, but memorized node collector is not in the context");
  // The lookup goes by address, not content, so two separate nodes with equal bodies get an entry
  // each.
  if (auto it = c->nodesToIdx.find(&m); it != c->nodesToIdx.end()) return it->second;
  // The body first, so that memoised nodes inside it get lower indices.
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> body, ToProto(ctx, m.Node));
  // The index must be read after the body is encoded, since that call may append entries itself.
  // With an outer node that reads an inner one, the inner takes 0 and the outer then sees size 1;
  // read earlier, both would claim 0.
  int index = c->Memorized.size();
  c->nodesToIdx.emplace(&m, index);
  c->keep.push_back(node);
  // The body can come out as no message, for instance when it is an inline SQL without a node. A
  // blank entry still has to be added, or later bodies would no longer sit at their index.
  if (body != nullptr) c->Memorized.AddAllocated(body.release());
  else c->Memorized.Add();
  return index;
}

base::Result<graph::NodePtr> Registry::FromProto(const request::Context& ctx, const step::Node* msg) const {
  // Writers never leave a case unset except for an absent entry of a list.
  if (msg == nullptr || msg->kind_case() == step::Node::KIND_NOT_SET) return graph::NodePtr();
  return main_.FromProto(ctx, msg);
}

base::Result<NodeMessages> Registry::ListToProto(const request::Context& ctx, const graph::NodeList& nodes) const {
  NodeMessages out;
  for (const graph::NodePtr& n : nodes) {
    BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> msg, ToProto(ctx, n));
    // The blank message holds the place of an absent node, so later nodes keep their position.
    if (msg != nullptr) out.AddAllocated(msg.release());
    else out.Add();
  }
  return out;
}

base::Result<graph::NodeList> Registry::ListFromProto(const request::Context& ctx, const NodeMessages& msgs) const {
  graph::NodeList out;
  out.reserve(msgs.size());
  for (const step::Node& m : msgs) {
    BASE_ASSIGN_OR_RETURN(graph::NodePtr n, FromProto(ctx, &m));
    out.push_back(std::move(n));
  }
  return out;
}

// Hands the decoded node back without comparing it, because callers differ in what counts as
// equal: literals compare the values they run to, other kinds the nodes themselves. The context is
// empty, so a sample holding a memoised node with a body fails here for lack of a collector.
graph::NodePtr Registry::checkRoundTrip(const graph::NodePtr& sample) {
  samples_.push_back(sample);
  request::Context ctx;
  base::Result<std::unique_ptr<step::Node>> msg = ToProto(ctx, sample);
  if (!msg.ok()) base::BrokenInvariant("check FromProto(%#v) failed: %v", sample, msg.error());
  base::Result<graph::NodePtr> back = FromProto(ctx, msg->get());
  if (!back.ok()) {
    base::BrokenInvariant("check ToProto(FromProto(%#v)) failed: %v\nParamPb: %s", sample, back.error(),
                *msg == nullptr ? std::string() : (*msg)->DebugString());
  }
  return *back;
}

void Registry::RegisterLiteral(const graph::NodePtr& sample) {
  request::Context ctx;
  graph::RunResult want = sample->Run(ctx);
  if (!want.ok()) {
    base::BrokenInvariant("RegisterLiteral(%T): literal value cannot be resolved: %v, node: %#v", *sample, want.error(), *sample);
  }
  // Has to happen before the round trip, which may need the opaque form of this kind of value.
  // Null is skipped because it is stored as JSON.
  if (!want->is_null()) opaque::Register(*want);
  main_.MustRegister(
      ctx, sample,
      [this](const request::Context& ctx, const graph::NodePtr& n) { return toLiteral(*this, ctx, n); },
      [this](const request::Context& ctx, const step::Node& msg) { return fromLiteral(*this, ctx, msg); });
  graph::NodePtr back = checkRoundTrip(sample);
  // Results are compared instead of nodes, since a literal may come back as another kind: a typed
  // one returns as a `value::Of`. A missing node is turned into an error so that it fails in the
  // check below.
  graph::RunResult got = back == nullptr ? graph::RunResult(base::New("no node")) : back->Run(ctx);
  if (!got.ok()) {
    base::BrokenInvariant("RegisterLiteral(%T): back literal value cannot be resolved: %v, node: %#v", *sample, got.error(),
                back);
  }
  if (!base::DeepEqual(*want, *got)) {
    base::BrokenInvariant(
        "RegisterLiteral(%T): check FromProto().Run() != ToProto(FromProto(_)).Run\nOriginal Result: %#v\nBack "
        "Result:%#v",
        *sample, *want, *got);
  }
}

// Sets up two layers: the main converter handles the outer message with its generic case, and the
// functions filed there pass the inner value on to `generic_`. The inner layer is filed first
// because the outer one relies on it.
void Registry::RegisterGenericKind(const graph::NodePtr& sample, GenericConverter::ToProtoFunc to_value,
                                   GenericConverter::FromProtoFunc from_value) {
  request::Context ctx;
  generic_.MustRegister(ctx, sample, std::move(to_value), std::move(from_value));
  main_.MustRegister(
      ctx, sample,
      [this](const request::Context& ctx, const graph::NodePtr& n) -> base::Result<std::unique_ptr<step::Node>> {
        base::Result<std::unique_ptr<step::Value>> v = generic_.ToProto(ctx, n);
        if (!v.ok()) return base::Errorf("toGeneric(%T): %w", *n, v.error());
        auto msg = std::make_unique<step::Node>();
        // The generic case is set even when there is no value. A message without a case would be
        // read by `FromProto` as an absent node, and the kind would be lost silently.
        if (*v != nullptr) msg->set_allocated_generic(v->release());
        else msg->mutable_generic();
        return msg;
      },
      [this](const request::Context& ctx, const step::Node& msg) -> base::Result<graph::NodePtr> {
        base::Result<graph::NodePtr> n = generic_.FromProto(ctx, &msg.generic());
        if (!n.ok()) return base::Errorf("fromGeneric(): %w", n.error());
        return n;
      });
  graph::NodePtr back = checkRoundTrip(sample);
  // This is the node comparison of this namespace, not `base::DeepEqual`, which compares values.
  if (!DeepEqual(sample, back)) {
    base::BrokenInvariant("RegisterGeneric(%T): check original != ToProto(FromProto(_))\nOriginal: %#v\nBack:%#v", *sample,
                *sample, back);
  }
}

namespace {

// The top-level field names of a record printed by %#v
// ("&graph.Field{Node:..., Field:\"k\"}" gives Node, Field); quoted texts and
// nested braces, brackets and parentheses are skipped.
std::vector<std::string> FieldNamesOf(std::string_view printed) {
  // One pass with a bracket depth. In `&T{A:[]int{1, 2}, B:3}` the first brace starts a name and
  // the colon ends it as A; the comma between 1 and 2 is at depth 2 and is ignored, while the next
  // one is at depth 1 and starts B.
  std::vector<std::string> names;
  int depth = 0;
  bool at_name = false;
  std::string name;
  for (size_t i = 0; i < printed.size(); ++i) {
    char c = printed[i];
    if (c == '"' || c == '`') {
      for (++i; i < printed.size() && printed[i] != c; ++i) {
        // In double quotes a backslash also skips the character after it, so an escaped quote does
        // not end the text. Backquoted text has no escapes.
        if (c == '"' && printed[i] == '\\') ++i;
      }
      continue;
    }
    if (at_name) {
      if (c == ':') {
        names.push_back(name);
        name.clear();
        at_name = false;
        continue;
      }
      if (c != ' ') name += c;
    }
    if (c == '{' || c == '[' || c == '(') {
      // Names start just at a brace that opens the outermost level; a leading parenthesis or
      // bracket raises the depth without starting one.
      if (++depth == 1 && c == '{') at_name = true;
    } else if (c == '}' || c == ']' || c == ')') {
      --depth;
      at_name = false;
    } else if (c == ',' && depth == 1) {
      at_name = true;
    }
  }
  return names;
}

}  // namespace

// Compares names and their order, not the printed values. Kinds without a declared field list are
// passed over, as there is nothing to compare with.
std::vector<std::string> PrinterMismatches(const Registry& r) {
  std::vector<std::string> out;
  for (const graph::NodePtr& sample : r.Samples()) {
    std::optional<std::vector<std::string>> declared = DeclaredFieldNames(*sample);
    if (!declared.has_value()) continue;
    std::vector<std::string> printed = FieldNamesOf(base::Sprintf("%#v", *sample));
    if (printed != *declared) {
      out.push_back(base::Sprintf("%T: prints fields %v, declares %v", *sample, printed, *declared));
    }
  }
  return out;
}

// Built on first use, which the language makes safe across threads, and never destroyed, so
// references stay valid while the process shuts down.
Registry& Default() {
  static auto* r = new Registry(&stepdatatype::Default());
  return *r;
}

}  // namespace tessaro::stepgraph
