// The two-way converter on its own, with a throw-away kind and message.

#include "core/plan/converter/converter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/execution/graph/graph.h"
#include "core/plan/step/step.h"

namespace tessaro::converter {
namespace {

using NodeConverter = Proto<graph::Node, step::Node>;

// Ignores the value it is given and always sets the variable case, so under the key function
// "kind" its messages file and look up as "variable". The counter is held by pointer and must
// outlive the converter.
NodeConverter::ToProtoFunc Writes(std::string name, int* calls) {
  return [name, calls](const request::Context&, const NodeConverter::GPtr&) -> base::Result<NodeConverter::MessagePtr> {
    ++*calls;
    auto m = std::make_unique<step::Node>();
    m->mutable_variable()->set_name(name);
    return m;
  };
}

// Turns the variable's name back into a literal, which is the same kind as the samples registered
// with it here.
NodeConverter::FromProtoFunc Reads(int* calls) {
  return [calls](const request::Context&, const step::Node& m) -> base::Result<NodeConverter::GPtr> {
    ++*calls;
    return std::make_shared<graph::Literal>(base::Value(m.variable().name()));
  };
}

TEST(ConverterTest, AbsentValuesCallNothing) {
  int keys = 0, writes = 0, reads = 0;
  NodeConverter c("test", [&keys](const step::Node&) {
    ++keys;
    return std::string("variable");
  });
  c.MustRegister({}, std::make_shared<graph::Literal>(base::Value()), Writes("a", &writes), Reads(&reads));
  // Registration has already encoded the sample and computed its key once, leaving keys and writes
  // at 1, so the counters start again from zero before the absent values are tried.
  keys = writes = reads = 0;
  EXPECT_EQ(*c.ToProto({}, nullptr), nullptr);
  EXPECT_EQ(*c.FromProto({}, nullptr), nullptr);
  EXPECT_EQ(keys + writes + reads, 0);
}

TEST(ConverterTest, LookUpByExactKindAndByKey) {
  int writes = 0, reads = 0;
  NodeConverter c("test", OneofKey<step::Node>("kind"));
  auto lit = std::make_shared<graph::Literal>(base::Value());
  c.MustRegister({}, lit, Writes("first", &writes), Reads(&reads));

  base::Result<NodeConverter::MessagePtr> m = c.ToProto({}, lit);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->variable().name(), "first");
  // The encoded message has its variable case set, so its key is "variable", the one the sample
  // was filed under, and Reads answers with a literal.
  EXPECT_EQ((*c.FromProto({}, m->get()))->TypeName(), "*graph.Literal");

  // Another kind, or a message whose key has no decoder.
  base::Result<NodeConverter::MessagePtr> other = c.ToProto({}, std::make_shared<graph::All>(graph::NodeList{}));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "ToProto(*graph.All) no toProto converter registered");
  step::Node field;
  // Asking for the mutable submessage is enough to set the oneof case, even with nothing in it, so
  // the key becomes "field".
  field.mutable_field();
  base::Result<NodeConverter::GPtr> none = c.FromProto({}, &field);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "FromProto(<nil>) no fromProto converter registered at key: field");

  // A second registration for the same kind and key replaces the first.
  c.MustRegister({}, lit, Writes("second", &writes), Reads(&reads));
  EXPECT_EQ((*c.ToProto({}, lit))->variable().name(), "second");
}

TEST(ConverterTest, FailuresAreWrapped) {
  NodeConverter c("test", OneofKey<step::Node>("kind"));
  auto lit = std::make_shared<graph::Literal>(base::Value::Int(3));
  // Must still be false at registration, because MustRegister runs the encoder on the sample and
  // ends the process if that fails.
  bool fail = false;
  base::Error cause = base::New("boom");
  c.MustRegister(
      {}, lit,
      [&](const request::Context&, const NodeConverter::GPtr&) -> base::Result<NodeConverter::MessagePtr> {
        if (fail) return cause;
        auto m = std::make_unique<step::Node>();
        m->mutable_memorized()->set_index(2);
        return m;
      },
      [&](const request::Context&, const step::Node&) -> base::Result<NodeConverter::GPtr> { return cause; });
  step::Node msg;
  msg.mutable_memorized()->set_index(2);
  // The decoder fails on every call, yet registration went through, because MustRegister stores
  // the decoder without running it.
  base::Result<NodeConverter::GPtr> back = c.FromProto({}, &msg);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().Message(),
            "FromProto(<nil>) failed to convert from proto: boom\nProto: memorized {\n  index: 2\n}\n");
  // The text alone would not show that the cause stays reachable through the wrapping error; this
  // does.
  EXPECT_TRUE(base::Is(back.error(), cause));

  // The encoder captured the flag by reference, so the copy stored in the converter sees the
  // change.
  fail = true;
  base::Result<NodeConverter::MessagePtr> m = c.ToProto({}, lit);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "ToProto(&graph.Literal{Data:3}) failed to convert to proto: boom");
  EXPECT_TRUE(base::Is(m.error(), cause));
}

TEST(ConverterDeathTest, SampleThatCannotBeEncoded) {
  // This style starts the test binary afresh for the dying child instead of going on from a fork,
  // which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NodeConverter c("*converter.Proto[graph.Node,*step.Node]", OneofKey<step::Node>("kind"));
  EXPECT_EXIT(c.MustRegister(
                  {}, std::make_shared<graph::All>(graph::NodeList{}),
                  [](const request::Context&, const NodeConverter::GPtr&) -> base::Result<NodeConverter::MessagePtr> {
                    // The encoder's failure ends the process before anything is filed, so the null
                    // decoder passed below is never stored or called.
                    return base::New("no");
                  },
                  nullptr),
              ::testing::ExitedWithCode(2),
              "\\*converter.Proto\\[graph.Node,\\*step.Node\\].Register\\(\\*graph.All\\): failed to convert to "
              "proto: no");
}

}  // namespace
}  // namespace tessaro::converter
