// The wire contract: package and file names, field numbers and JSON names,
// enum numbers and full method names, pinned in one place; and the versioned
// packages checked against the unversioned one, so the copies cannot drift.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "emulator/cli/dev/adaptor/adaptor.h"

namespace tessaro::adaptor {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptorProto;

// Each lookup in these tests goes through here, so RegisterDescriptors has run before the
// generated pool is searched by name. It runs again on every use, also inside loops, so it has to
// stand being called repeatedly.
const DescriptorPool& Pool() {
  RegisterDescriptors();
  return *DescriptorPool::generated_pool();
}

// Each entry serves both as the directory under emulator/server/api and as the last part of the
// package name. The Methods test keeps its own list, which also holds "http", so a new version has
// to be added in both places.
const char* const kVersions[] = {"v1", "v1alpha", "v1beta"};
// Base names without ".proto". The SQL schema error file is left out because FilesAndPackages
// expects it to have no versioned copy.
const char* const kVersionedFiles[] = {"graphql_error", "connector_service", "graphql_service"};

// Versioned files are only sampled here, one per version. The full set of copies is compared in
// VersionedCopiesMatchTheOriginal.
TEST(DescriptorsTest, FilesAndPackages) {
  const struct {
    std::string file;
    std::string package;
    // Compared as a vector, so the order of the import statements counts as well as their names.
    std::vector<std::string> imports;
  } files[] = {
      {"emulator/server/api/http/graphql_error.proto", "halvorn.corvane.tessaro.http",
       {"google/protobuf/struct.proto", "google/rpc/code.proto"}},
      {"emulator/server/api/http/connector_service.proto", "halvorn.corvane.tessaro.http",
       {"google/protobuf/struct.proto", "emulator/server/api/http/graphql_error.proto"}},
      {"emulator/server/api/http/graphql_service.proto", "halvorn.corvane.tessaro.http",
       {"google/protobuf/struct.proto", "emulator/server/api/http/graphql_error.proto"}},
      {"emulator/server/api/http/incompatible_sql_schema_error.proto", "halvorn.corvane.tessaro.http", {}},
      {"emulator/server/api/v1/graphql_service.proto", "halvorn.corvane.tessaro.v1",
       {"google/protobuf/struct.proto", "emulator/server/api/v1/graphql_error.proto"}},
      {"emulator/server/api/v1alpha/connector_service.proto", "halvorn.corvane.tessaro.v1alpha",
       {"google/protobuf/struct.proto", "emulator/server/api/v1alpha/graphql_error.proto"}},
      {"emulator/server/api/v1beta/graphql_error.proto", "halvorn.corvane.tessaro.v1beta",
       {"google/protobuf/struct.proto", "google/rpc/code.proto"}},
      {"google/rpc/code.proto", "google.rpc", {}},
      {"google/rpc/status.proto", "google.rpc", {"google/protobuf/any.proto"}},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const auto* fd = Pool().FindFileByName(f.file);
    // A fatal assertion leaves the whole test, not just this row: the checks below dereference fd,
    // and the remaining rows are not looked at.
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), f.package);
    EXPECT_EQ(fd->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < fd->dependency_count(); ++i) imports.push_back(fd->dependency(i)->name());
    EXPECT_EQ(imports, f.imports);
  }
  // The error-detail schema has no versioned copy.
  for (const char* v : kVersions) {
    EXPECT_EQ(Pool().FindFileByName(std::string("emulator/server/api/") + v + "/incompatible_sql_schema_error.proto"),
              nullptr);
  }
}

// Only the unversioned package is looked up, so a message is pinned once here and its versioned
// copies follow through the comparison with the original.
TEST(DescriptorsTest, Messages) {
  // message: fields as "number name jsonName type", in number order; "[]" marks
  // repeated fields, "kind." the oneof member.
  const struct {
    std::string message;
    std::vector<std::string> fields;
  } messages[] = {
      {"GraphqlError",
       {"1 message message string", "2 locations locations []SourceLocation", "3 path path ListValue",
        "4 extensions extensions GraphqlErrorExtensions"}},
      {"GraphqlErrorExtensions",
       {"1 file file string", "2 code code Code", "3 debug_details debugDetails string", "4 resource resource string",
        "5 warning_level warningLevel WarningLevel", "6 workarounds workarounds []Workaround"}},
      {"Workaround", {"1 description description string", "2 reason reason string", "3 replace replace string"}},
      {"SourceLocation", {"1 line line int32", "2 column column int32"}},
      {"ExecuteQueryRequest",
       {"1 name name string", "2 operation_name operationName string", "3 variables variables Struct"}},
      {"ExecuteMutationRequest",
       {"1 name name string", "2 operation_name operationName string", "3 variables variables Struct"}},
      {"ExecuteQueryResponse", {"1 data data Struct", "2 errors errors []GraphqlError"}},
      {"ExecuteMutationResponse", {"1 data data Struct", "2 errors errors []GraphqlError"}},
      {"ImpersonateRequest",
       {"1 name name string", "2 operation_name operationName string", "3 variables variables Struct",
        "4 extensions extensions GraphqlRequestExtensions"}},
      {"GraphqlRequest",
       {"1 name name string", "2 query query string", "3 operation_name operationName string",
        "4 variables variables Struct", "5 extensions extensions GraphqlRequestExtensions"}},
      {"GraphqlRequestExtensions", {"1 impersonate impersonate Impersonation"}},
      {"Impersonation",
       {"1 unauthenticated unauthenticated kind.bool", "2 auth_claims authClaims kind.Struct",
        "3 include_debug_details includeDebugDetails bool"}},
      {"GraphqlResponse", {"1 data data Struct", "2 errors errors []GraphqlError"}},
      {"IncompatibleSqlSchemaError", {"1 diffs diffs []SqlSchemaDiff", "2 destructive destructive bool"}},
      {"SqlSchemaDiff", {"1 sql sql string", "2 description description string", "3 destructive destructive bool"}},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.message);
    const Descriptor* d = Pool().FindMessageTypeByName("halvorn.corvane.tessaro.http." + m.message);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> fields;
    // Descriptor::field(i) follows the order of declaration in the schema, not the field numbers.
    // The rows match only while the fields are declared in ascending number order, so moving a
    // field fails the test even when its number stays the same.
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // message_type() and enum_type() are null for fields of other kinds, so the chain ends at
      // the scalar's own name, such as "int32". Message and enum names are short ones without a
      // package: google.protobuf.Struct appears as "Struct".
      std::string type = f->message_type() ? f->message_type()->name()
                         : f->enum_type()  ? f->enum_type()->name()
                                           : f->type_name();
      if (f->is_repeated()) type = "[]" + type;
      // A oneof member cannot be repeated, so the two prefixes never meet. For auth_claims, the
      // type "Struct" inside the oneof "kind" becomes "kind.Struct".
      if (f->real_containing_oneof()) type = f->real_containing_oneof()->name() + "." + type;
      // A proto3 field marked optional sits in a synthetic oneof, which real_containing_oneof()
      // ignores. It would therefore print exactly like a plain field, and this check is what tells
      // the two apart.
      EXPECT_FALSE(f->has_optional_keyword()) << f->name();
      // For example, field 3 of GraphqlErrorExtensions gives "3 debug_details debugDetails
      // string". A change to the number, either name or the type shows up as a different string.
      fields.push_back(std::to_string(f->number()) + " " + f->name() + " " + f->json_name() + " " + type);
    }
    EXPECT_EQ(fields, m.fields);
  }
  // The table above sees only the short name "Code", which an enum from another package could
  // share. The full name ties the field to google.rpc.
  EXPECT_EQ(Pool().FindMessageTypeByName("halvorn.corvane.tessaro.http.GraphqlErrorExtensions")
                ->FindFieldByName("code")
                ->enum_type()
                ->full_name(),
            "google.rpc.Code");
}

TEST(DescriptorsTest, Enums) {
  const struct {
    std::string name;
    std::vector<std::string> values;
  } enums[] = {
      {"halvorn.corvane.tessaro.http.WarningLevel",
       {"WARNING_LEVEL_UNKNOWN=0", "LOG_ONLY=1", "INTERACTIVE_ACK=2", "REQUIRE_ACK=3", "REQUIRE_FORCE=4"}},
      {"google.rpc.Code",
       {"OK=0", "CANCELLED=1", "UNKNOWN=2", "INVALID_ARGUMENT=3", "DEADLINE_EXCEEDED=4", "NOT_FOUND=5",
        "ALREADY_EXISTS=6", "PERMISSION_DENIED=7", "RESOURCE_EXHAUSTED=8", "FAILED_PRECONDITION=9", "ABORTED=10",
        "OUT_OF_RANGE=11", "UNIMPLEMENTED=12", "INTERNAL=13", "UNAVAILABLE=14", "DATA_LOSS=15",
        "UNAUTHENTICATED=16"}},
  };
  // Both enums are looked up by full name, as they live in different packages. Values are listed
  // in declaration order, and an added, removed, renamed or renumbered value breaks the
  // comparison.
  for (const auto& e : enums) {
    const auto* d = Pool().FindEnumTypeByName(e.name);
    ASSERT_NE(d, nullptr) << e.name;
    std::vector<std::string> values;
    for (int i = 0; i < d->value_count(); ++i) {
      values.push_back(d->value(i)->name() + "=" + std::to_string(d->value(i)->number()));
    }
    EXPECT_EQ(values, e.values);
  }
}

TEST(DescriptorsTest, Methods) {
  const struct {
    std::string service;
    std::string file;
    std::vector<std::string> methods;  // "Name(Request) Response"
  } services[] = {
      {"GraphqlService", "graphql_service.proto",
       {"ExecuteGraphql(GraphqlRequest) GraphqlResponse", "ExecuteGraphqlRead(GraphqlRequest) GraphqlResponse",
        "IntrospectGraphql(GraphqlRequest) GraphqlResponse", "ImpersonateQuery(ImpersonateRequest) GraphqlResponse",
        "ImpersonateMutation(ImpersonateRequest) GraphqlResponse"}},
      {"ConnectorService", "connector_service.proto",
       {"ExecuteQuery(ExecuteQueryRequest) ExecuteQueryResponse",
        "ExecuteMutation(ExecuteMutationRequest) ExecuteMutationResponse"}},
  };
  // The elements are std::string rather than const char* so that they can be joined to literals
  // with + below.
  for (std::string pkg : {"http", "v1", "v1alpha", "v1beta"}) {
    for (const auto& s : services) {
      std::string full = "halvorn.corvane.tessaro." + pkg + "." + s.service;
      SCOPED_TRACE(full);
      const auto* d = Pool().FindServiceByName(full);
      ASSERT_NE(d, nullptr);
      // The file follows from the package: for "v1" and GraphqlService it is
      // emulator/server/api/v1/graphql_service.proto.
      EXPECT_EQ(d->file()->name(), "emulator/server/api/" + pkg + "/" + s.file);
      std::vector<std::string> methods;
      for (int i = 0; i < d->method_count(); ++i) {
        const auto* m = d->method(i);
        // Every method is unary; streaming on either side would change the call's shape on the
        // wire while leaving the string below the same.
        EXPECT_FALSE(m->client_streaming() || m->server_streaming());
        // The string below holds short names only, so a v1 method taking the request type of the
        // http package would look right there. The package check catches that.
        EXPECT_EQ(m->input_type()->file()->package(), "halvorn.corvane.tessaro." + pkg);
        methods.push_back(m->name() + "(" + m->input_type()->name() + ") " + m->output_type()->name());
      }
      EXPECT_EQ(methods, s.methods);
    }
  }
  // Looks a method up directly by its dotted full name, package, service and method, instead of
  // reaching it through its service.
  EXPECT_NE(Pool().FindMethodByName("halvorn.corvane.tessaro.v1.ConnectorService.ExecuteQuery"), nullptr);
}

// The unversioned schema with its package renamed, as the versioned copy
// must be.
std::string Versioned(const std::string& text, const std::string& version) {
  std::string out = text;
  // The package pattern has no trailing dot, so it matches both the bare package name and the type
  // references that continue with ".GraphqlError". With "v1",
  // halvorn.corvane.tessaro.http.GraphqlError becomes halvorn.corvane.tessaro.v1.GraphqlError.
  // Names under google are left as they are.
  for (auto [from, to] : {std::pair<std::string, std::string>{"halvorn.corvane.tessaro.http", "halvorn.corvane.tessaro." + version},
                          {"emulator/server/api/http/", "emulator/server/api/" + version + "/"}}) {
    // The search resumes behind the inserted text, since the replacement may differ in length from
    // what it replaced.
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

// Compares three files in each of three versions. A change to an unversioned schema fails here
// until the copies are changed in the same way.
TEST(DescriptorsTest, VersionedCopiesMatchTheOriginal) {
  for (const char* v : kVersions) {
    for (const char* f : kVersionedFiles) {
      std::string original_name = std::string("emulator/server/api/http/") + f + ".proto";
      std::string copy_name = std::string("emulator/server/api/") + v + "/" + f + ".proto";
      SCOPED_TRACE(copy_name);
      const auto* original = Pool().FindFileByName(original_name);
      const auto* copy = Pool().FindFileByName(copy_name);
      ASSERT_NE(original, nullptr);
      ASSERT_NE(copy, nullptr);
      FileDescriptorProto want, got;
      original->CopyTo(&want);
      // CopyTo leaves the JSON names out. CopyJsonNameTo fills them into the fields that CopyTo
      // has already created, so it has to come second. Source comments are not copied either, so
      // they may differ between the copies.
      original->CopyJsonNameTo(&want);
      copy->CopyTo(&got);
      copy->CopyJsonNameTo(&got);
      // Renamed through the text form: the encoding's length prefixes would
      // not survive a rename in place.
      FileDescriptorProto renamed;
      // Only the original is renamed; the copy is taken as it stands. A reference in the copy that
      // still points to the http package therefore shows up as a difference.
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(Versioned(want.DebugString(), v), &renamed));
      std::string diff;
      google::protobuf::util::MessageDifferencer differencer;
      // Has to be set before Compare, which fills diff while it runs. The text is printed only
      // when the comparison fails.
      differencer.ReportDifferencesToString(&diff);
      // Repeated fields are compared as lists by default, so declaring messages, fields or methods
      // in another order counts as a difference.
      EXPECT_TRUE(differencer.Compare(renamed, got)) << diff;
    }
  }
}

}  // namespace
}  // namespace tessaro::adaptor
