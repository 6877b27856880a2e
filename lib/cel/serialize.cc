/*
 * Converts expression trees and types to protobuf messages and back, and those messages to and
 * from bytes. Encoding goes from EncodeCheckedExpr through ToProto, which walks the tree with
 * ExprToProto and reports no errors. Decoding goes from DecodeCheckedExpr through FromProto to
 * Decoder and TypeFromProtoAt, which check the message as they rebuild it and stop at the first
 * error. The two directions mirror each other, so a new expression kind, constant kind or type
 * kind has to be added to both. Nesting is bounded twice when bytes are read: roughly by the
 * protobuf reader, then exactly by the depth counters.
 */
#include "lib/cel/serialize.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "lib/base/format.h"

namespace cel {

namespace pb = ::tessaro::cel;

namespace {

// Every Expr nests two messages deep (Expr, then its kind), plus the map and
// struct entries: the protobuf limit leaves room for kMaxDecodedDepth levels
// of expressions, which FromProto then checks exactly.
constexpr int kMaxMessageDepth = 3 * kMaxDecodedDepth + 16;

// Writes the one field that matches the constant's kind. The fields form a oneof, so the choice of
// field records the kind, and a value such as 0 or false still counts as set when ConstantOf reads
// it back.
void ConstantToProto(const Constant& c, pb::Constant* out) {
  switch (c.kind()) {
    // Null has no payload, so the flag is there only to select the field; ConstantOf ignores its
    // value.
    case Constant::Kind::kNull: out->set_null_value(true); break;
    case Constant::Kind::kBool: out->set_bool_value(c.bool_value()); break;
    case Constant::Kind::kInt: out->set_int_value(c.int_value()); break;
    case Constant::Kind::kUint: out->set_uint_value(c.uint_value()); break;
    case Constant::Kind::kDouble: out->set_double_value(c.double_value()); break;
    case Constant::Kind::kString: out->set_string_value(c.string_value()); break;
    // Bytes share the string_value() accessor with strings, so only the field chosen here keeps
    // the two apart. Protobuf string fields are meant for UTF-8 text, while bytes fields take
    // arbitrary octets.
    case Constant::Kind::kBytes: out->set_bytes_value(c.string_value()); break;
  }
}

// Fills out in place, recursing straight into the submessages so that no subtree is built and then
// copied. Call arguments, list elements, map keys and values, struct field values and all five
// comprehension parts are dereferenced unchecked, so they must not be null. Depth is not limited
// here; the limit applies on decoding.
void ExprToProto(const Expr& e, pb::Expr* out) {
  out->set_id(e.id);
  switch (e.kind()) {
    // The kind stays unset in the message, and Decoder refuses such a node with "has no kind".
    case ExprKind::kUnspecified:
      break;
    case ExprKind::kConstant:
      ConstantToProto(*e.As<Constant>(), out->mutable_constant());
      break;
    case ExprKind::kIdent:
      out->mutable_ident()->set_name(e.As<IdentExpr>()->name);
      break;
    case ExprKind::kSelect: {
      const SelectExpr& s = *e.As<SelectExpr>();
      pb::Select* m = out->mutable_select();
      // A null operand is left out of the message, which Decoder then rejects, since a select
      // needs its operand.
      if (s.operand) ExprToProto(*s.operand, m->mutable_operand());
      m->set_field(s.field);
      m->set_test_only(s.test_only);
      break;
    }
    case ExprKind::kCall: {
      const CallExpr& c = *e.As<CallExpr>();
      pb::Call* m = out->mutable_call();
      // A call without a target is a valid form, so the absent field is itself the information and
      // decodes back to a null target.
      if (c.target) ExprToProto(*c.target, m->mutable_target());
      m->set_function(c.function);
      for (const ExprPtr& a : c.args) ExprToProto(*a, m->add_args());
      break;
    }
    case ExprKind::kList: {
      pb::ListLiteral* m = out->mutable_list();
      for (const ExprPtr& x : e.As<ListExpr>()->elements) ExprToProto(*x, m->add_elements());
      break;
    }
    case ExprKind::kMap: {
      pb::MapLiteral* m = out->mutable_map();
      for (const MapExpr::Entry& entry : e.As<MapExpr>()->entries) {
        pb::MapLiteral::Entry* me = m->add_entries();
        me->set_id(entry.id);
        ExprToProto(*entry.key, me->mutable_key());
        ExprToProto(*entry.value, me->mutable_value());
      }
      break;
    }
    case ExprKind::kStruct: {
      const StructExpr& s = *e.As<StructExpr>();
      pb::StructLiteral* m = out->mutable_struct_();
      m->set_type_name(s.type_name);
      for (const StructExpr::Field& f : s.fields) {
        pb::StructLiteral::Field* mf = m->add_fields();
        mf->set_id(f.id);
        mf->set_name(f.name);
        ExprToProto(*f.value, mf->mutable_value());
      }
      break;
    }
    case ExprKind::kComprehension: {
      const ComprehensionExpr& c = *e.As<ComprehensionExpr>();
      pb::Comprehension* m = out->mutable_comprehension();
      m->set_iter_var(c.iter_var);
      ExprToProto(*c.iter_range, m->mutable_iter_range());
      m->set_accu_var(c.accu_var);
      ExprToProto(*c.accu_init, m->mutable_accu_init());
      ExprToProto(*c.loop_condition, m->mutable_loop_condition());
      ExprToProto(*c.loop_step, m->mutable_loop_step());
      ExprToProto(*c.result, m->mutable_result());
      break;
    }
  }
}

// Rebuilds a tree from its message by mutual recursion between Expr and Child. It holds no state:
// the depth travels as an argument, and a failure anywhere returns through all levels, dropping
// the partly built nodes through their owning pointers.
class Decoder {
 public:
  base::Result<ExprPtr> Expr(const pb::Expr& m, int depth) {
    // The root has depth 0, so with a limit of 1000 a path of 1001 nodes is accepted and the next
    // level is refused. Testing before any recursion bounds the stack this function can use.
    if (depth > kMaxDecodedDepth) return base::Errorf("expression nested deeper than %d levels", kMaxDecodedDepth);
    // The qualified name is needed because the method Expr hides the type of the same name inside
    // this class.
    auto e = std::make_unique<cel::Expr>();
    e->id = m.id();
    switch (m.kind_case()) {
      case pb::Expr::KIND_NOT_SET:
        return base::Errorf("expression %d has no kind", m.id());
      case pb::Expr::kConstant: {
        BASE_ASSIGN_OR_RETURN(Constant c, ConstantOf(m.constant(), m.id()));
        e->node = std::move(c);
        break;
      }
      case pb::Expr::kIdent:
        if (m.ident().name().empty()) return base::Errorf("identifier %d has no name", m.id());
        e->node = IdentExpr{m.ident().name()};
        break;
      case pb::Expr::kSelect: {
        BASE_ASSIGN_OR_RETURN(ExprPtr operand, Child(m.select().has_operand(), m.select().operand(), depth, m.id()));
        e->node = SelectExpr{std::move(operand), m.select().field(), m.select().test_only()};
        break;
      }
      case pb::Expr::kCall: {
        const pb::Call& c = m.call();
        CallExpr call;
        // The target is optional, so its absence is no error and Child, which insists on presence,
        // is not used.
        if (c.has_target()) {
          BASE_ASSIGN_OR_RETURN(call.target, Expr(c.target(), depth + 1));
        }
        if (c.function().empty()) return base::Errorf("call %d names no function", m.id());
        call.function = c.function();
        for (const pb::Expr& a : c.args()) {
          // Elements of a repeated field always exist, so no presence test is needed; an empty one
          // is caught in the recursive call by its missing kind.
          BASE_ASSIGN_OR_RETURN(ExprPtr arg, Expr(a, depth + 1));
          call.args.push_back(std::move(arg));
        }
        e->node = std::move(call);
        break;
      }
      case pb::Expr::kList: {
        ListExpr list;
        for (const pb::Expr& x : m.list().elements()) {
          BASE_ASSIGN_OR_RETURN(ExprPtr elem, Expr(x, depth + 1));
          list.elements.push_back(std::move(elem));
        }
        e->node = std::move(list);
        break;
      }
      case pb::Expr::kMap: {
        MapExpr map;
        for (const pb::MapLiteral::Entry& me : m.map().entries()) {
          MapExpr::Entry entry;
          entry.id = me.id();
          // Errors about a missing key or value carry the id of the whole map expression, not that
          // of the entry. Struct fields below do the same.
          BASE_ASSIGN_OR_RETURN(entry.key, Child(me.has_key(), me.key(), depth, m.id()));
          BASE_ASSIGN_OR_RETURN(entry.value, Child(me.has_value(), me.value(), depth, m.id()));
          map.entries.push_back(std::move(entry));
        }
        e->node = std::move(map);
        break;
      }
      case pb::Expr::kStruct: {
        StructExpr s;
        s.type_name = m.struct_().type_name();
        for (const pb::StructLiteral::Field& mf : m.struct_().fields()) {
          StructExpr::Field f;
          f.id = mf.id();
          f.name = mf.name();
          BASE_ASSIGN_OR_RETURN(f.value, Child(mf.has_value(), mf.value(), depth, m.id()));
          s.fields.push_back(std::move(f));
        }
        e->node = std::move(s);
        break;
      }
      case pb::Expr::kComprehension: {
        const pb::Comprehension& mc = m.comprehension();
        ComprehensionExpr c;
        c.iter_var = mc.iter_var();
        c.accu_var = mc.accu_var();
        // Both variable names are required, as are the five subexpressions that follow; a
        // comprehension has no optional part.
        if (c.iter_var.empty() || c.accu_var.empty()) return base::Errorf("comprehension %d lacks a variable", m.id());
        BASE_ASSIGN_OR_RETURN(c.iter_range, Child(mc.has_iter_range(), mc.iter_range(), depth, m.id()));
        BASE_ASSIGN_OR_RETURN(c.accu_init, Child(mc.has_accu_init(), mc.accu_init(), depth, m.id()));
        BASE_ASSIGN_OR_RETURN(c.loop_condition, Child(mc.has_loop_condition(), mc.loop_condition(), depth, m.id()));
        BASE_ASSIGN_OR_RETURN(c.loop_step, Child(mc.has_loop_step(), mc.loop_step(), depth, m.id()));
        BASE_ASSIGN_OR_RETURN(c.result, Child(mc.has_result(), mc.result(), depth, m.id()));
        e->node = std::move(c);
        break;
      }
    }
    return e;
  }

 private:
  // Decodes a required subexpression. The depth passed in is the parent's, and the one level is
  // added here, so callers must not add it themselves.
  base::Result<ExprPtr> Child(bool present, const pb::Expr& m, int depth, int64_t parent) {
    // Reading an unset submessage yields protobuf's default instance. Without this test the error
    // would blame an expression 0 without a kind instead of naming the parent.
    if (!present) return base::Errorf("expression %d lacks an operand", parent);
    return Expr(m, depth + 1);
  }

  // The id belongs to the enclosing expression and serves only the error message.
  static base::Result<Constant> ConstantOf(const pb::Constant& c, int64_t id) {
    switch (c.kind_case()) {
      case pb::Constant::kNullValue: return Constant();
      case pb::Constant::kBoolValue: return Constant::Bool(c.bool_value());
      case pb::Constant::kIntValue: return Constant::Int(c.int_value());
      case pb::Constant::kUintValue: return Constant::Uint(c.uint_value());
      case pb::Constant::kDoubleValue: return Constant::Double(c.double_value());
      case pb::Constant::kStringValue: return Constant::String(c.string_value());
      case pb::Constant::kBytesValue: return Constant::Bytes(c.bytes_value());
      // Reached when the constant message is there but none of its fields is set; this is not the
      // same as null, which sets its own field.
      case pb::Constant::KIND_NOT_SET: break;
    }
    return base::Errorf("constant %d has no value", id);
  }
};

// Decodes the parameters first and only then looks at the kind, so an error in a nested type is
// reported before a wrong parameter count in the outer one. The depth rule is the same as for
// expressions, counted separately for each type.
base::Result<Type> TypeFromProtoAt(const pb::Type& m, int depth) {
  if (depth > kMaxDecodedDepth) return base::Errorf("type nested deeper than %d levels", kMaxDecodedDepth);
  std::vector<Type> params;
  for (const pb::Type& p : m.params()) {
    BASE_ASSIGN_OR_RETURN(Type t, TypeFromProtoAt(p, depth + 1));
    params.push_back(std::move(t));
  }
  // Each case calls this before it indexes params, which keeps params[0] and params[1] in range. A
  // MAP without parameters gives 0 != 2 and the error "needs 2 parameters, has 0".
  auto want = [&](size_t n) -> base::Error {
    if (params.size() != n) {
      return base::Errorf("type %s needs %d parameters, has %d", pb::Type::Kind_Name(m.kind()), n, params.size());
    }
    return base::Error();
  };
  switch (m.kind()) {
    case pb::Type::DYN: BASE_RETURN_IF_ERROR(want(0)); return Type::Dyn();
    case pb::Type::ERROR: BASE_RETURN_IF_ERROR(want(0)); return Type::Error();
    case pb::Type::NULL_TYPE: BASE_RETURN_IF_ERROR(want(0)); return Type::Null();
    case pb::Type::BOOL: BASE_RETURN_IF_ERROR(want(0)); return Type::Bool();
    case pb::Type::INT: BASE_RETURN_IF_ERROR(want(0)); return Type::Int();
    case pb::Type::UINT: BASE_RETURN_IF_ERROR(want(0)); return Type::Uint();
    case pb::Type::DOUBLE: BASE_RETURN_IF_ERROR(want(0)); return Type::Double();
    case pb::Type::STRING: BASE_RETURN_IF_ERROR(want(0)); return Type::String();
    case pb::Type::BYTES: BASE_RETURN_IF_ERROR(want(0)); return Type::Bytes();
    case pb::Type::TIMESTAMP: BASE_RETURN_IF_ERROR(want(0)); return Type::Timestamp();
    case pb::Type::DURATION: BASE_RETURN_IF_ERROR(want(0)); return Type::Duration();
    case pb::Type::ANY: BASE_RETURN_IF_ERROR(want(0)); return Type::Any();
    case pb::Type::LIST: BASE_RETURN_IF_ERROR(want(1)); return Type::List(params[0]);
    case pb::Type::MAP: BASE_RETURN_IF_ERROR(want(2)); return Type::Map(params[0], params[1]);
    case pb::Type::STRUCT:
      BASE_RETURN_IF_ERROR(want(0));
      if (m.name().empty()) return base::New("struct type without a name");
      return Type::Struct(m.name());
    case pb::Type::TYPE:
      // This kind takes zero or one parameter: none gives the plain type of types, one gives the
      // type of that parameter, and two or more fail the check below.
      if (params.empty()) return Type::TypeType();
      BASE_RETURN_IF_ERROR(want(1));
      return Type::TypeOf(params[0]);
    case pb::Type::TYPE_PARAM:
      BASE_RETURN_IF_ERROR(want(0));
      if (m.name().empty()) return base::New("type parameter without a name");
      return Type::Param(m.name());
    case pb::Type::NULLABLE: BASE_RETURN_IF_ERROR(want(1)); return Type::Nullable(params[0]);
    // A kind number without a case above ends in the error after the switch, which prints the
    // number because it may have no name.
    default: break;
  }
  return base::Errorf("unknown type kind %d", static_cast<int>(m.kind()));
}

}  // namespace

pb::Type TypeToProto(const Type& t) {
  pb::Type m;
  // The cast relies on TypeKind and the protobuf enum using the same number for the same kind.
  // Renumbering or inserting a value in one of them alone would silently encode a different type.
  m.set_kind(static_cast<pb::Type::Kind>(static_cast<int>(t.kind())));
  // These are the two kinds for which decoding requires a name.
  if (t.kind() == TypeKind::kStruct || t.kind() == TypeKind::kTypeParam) m.set_name(t.name());
  for (const Type& p : t.params()) *m.add_params() = TypeToProto(p);
  return m;
}

base::Result<Type> TypeFromProto(const pb::Type& msg) { return TypeFromProtoAt(msg, 0); }

pb::CheckedExpr ToProto(const Ast& ast) {
  pb::CheckedExpr m;
  // A tree without a root still encodes, but FromProto refuses the result because its expression
  // is missing.
  if (ast.root) ExprToProto(*ast.root, m.mutable_expr());
  pb::SourceInfo* si = m.mutable_source_info();
  si->set_description(ast.source_info.description);
  for (int32_t o : ast.source_info.line_offsets) si->add_line_offsets(o);
  for (const auto& [id, pos] : ast.source_info.positions) (*si->mutable_positions())[id] = pos;
  m.set_checked(ast.checked);
  for (const auto& [id, t] : ast.type_map) (*m.mutable_type_map())[id] = TypeToProto(t);
  for (const auto& [id, r] : ast.reference_map) {
    pb::Reference& mr = (*m.mutable_reference_map())[id];
    mr.set_name(r.name);
    for (const std::string& o : r.overload_ids) mr.add_overload_ids(o);
  }
  return m;
}

// Checks the tree and the types but does not compare the ids in the maps with the nodes of the
// tree. An overload id that does not suit its call therefore passes here and shows up as an error
// during evaluation.
base::Result<Ast> FromProto(const pb::CheckedExpr& msg) {
  if (!msg.has_expr()) return base::New("checked expression without an expression");
  Ast ast;
  BASE_ASSIGN_OR_RETURN(ast.root, Decoder().Expr(msg.expr(), 0));
  ast.source_info.description = msg.source_info().description();
  ast.source_info.line_offsets.assign(msg.source_info().line_offsets().begin(),
                                      msg.source_info().line_offsets().end());
  for (const auto& [id, pos] : msg.source_info().positions()) ast.source_info.positions[id] = pos;
  ast.checked = msg.checked();
  for (const auto& [id, t] : msg.type_map()) {
    // Every map entry starts again at depth 0, and one bad type fails the whole decoding.
    BASE_ASSIGN_OR_RETURN(Type type, TypeFromProto(t));
    ast.type_map.emplace(id, std::move(type));
  }
  for (const auto& [id, r] : msg.reference_map()) {
    ast.reference_map.emplace(id, Reference{r.name(), {r.overload_ids().begin(), r.overload_ids().end()}});
  }
  return ast;
}

std::string EncodeCheckedExpr(const Ast& ast) {
  std::string out;
  // Deterministic, so that equal trees give equal bytes (plans compare them).
  google::protobuf::io::StringOutputStream stream(&out);
  {
    // The inner scope ends the coded stream before out is returned. Its destructor hands the
    // unused part of the buffer back to the string stream; until then out can be longer than the
    // data written.
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    ToProto(ast).SerializeToCodedStream(&coded);
  }
  return out;
}

base::Result<Ast> DecodeCheckedExpr(std::string_view bytes) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                             static_cast<int>(bytes.size()));
  // Protobuf's default limit of 100 nested messages would reject trees that FromProto accepts.
  in.SetRecursionLimit(kMaxMessageDepth);
  pb::CheckedExpr msg;
  // Parsing can also stop early at an end-group or zero tag and still report success, so the
  // second test makes sure the input was read to its proper end. Empty input passes both tests as
  // an empty message and fails in FromProto.
  if (!msg.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return base::Errorf("malformed checked expression (%d bytes)", bytes.size());
  }
  return FromProto(msg);
}

}  // namespace cel
