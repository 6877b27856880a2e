/*
 * Pins the results of the Kotlin model's pure functions: keyword escaping, derived names, debug
 * texts, seeds and sample expressions. A SampleGenerator changes with each draw, so a sample
 * depends both on the seed and on what was drawn earlier; pinned samples therefore start from a
 * new generator. One table checks the form of samples over several seeds, and the exact values
 * after it fix the order of the draws.
 */
#include "sdkgen/kotlingen/kotlinast/kotlinast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaro::kotlinast {
namespace {

using ::testing::MatchesRegex;

TEST(KotlinastTest, KeywordsAreEscapedPieceByPiece) {
  for (const char* word : {"as",  "break", "class",  "continue", "do",        "else",   "false", "for",  "fun",   "if",
                           "in",  "interface", "is", "null",     "object",    "package", "return", "super", "this",
                           "throw", "true", "try",  "typealias", "typeof",   "val",     "var",    "when",  "while"}) {
    EXPECT_TRUE(IsKotlinKeyword(word)) << word;
  }
  // Soft and modifier keywords are usable names; the check is case-sensitive.
  for (const char* word : {"data", "value", "open", "internal", "it", "In", "OBJECT", "fun_", ""}) {
    // "fun_" shows that a word must match whole rather than by its beginning, and the empty word
    // counts as no keyword.
    EXPECT_FALSE(IsKotlinKeyword(word)) << word;
  }
  // Backticks go around a single piece, since quoting the whole dotted text would turn it into one
  // name. Text without a full stop is one piece, and empty text stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"com.example.in.app", "com.example.`in`.app"},
      {"in", "`in`"},
      {"com.example.object", "com.example.`object`"},
      {"fun.val", "`fun`.`val`"},
      {"data", "data"},
      {"Genre.EnumValueSerializer", "Genre.EnumValueSerializer"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeKotlinKeywords(in), want) << in;
}

TEST(KotlinastTest, DerivedNamesAndDebugTexts) {
  TypeSpecification list{.Name = "List", .IsNullable = true};
  // The type argument has to print in the same form inside the outer type's brackets, and its own
  // empty argument list as [].
  list.AppendTypeParameter({.Name = "java.util.UUID", .SerializerClass = "S"});
  EXPECT_EQ(list.String(),
            "TypeSpecification{Name=\"List\", TypeParameters=[TypeSpecification{Name=\"java.util.UUID\", "
            "TypeParameters=[], IsNullable=false, SerializerClass=\"S\"}], IsNullable=true, SerializerClass=\"\"}");

  DataClass dc{.Name = "Variables",
               .ConstructorParameters = {{.Name = "id", .Type = {.Name = "Int"}, .IsRequired = true},
                                         {.Name = "title", .Type = {.Name = "String", .IsNullable = true}}},
               .HasBuilder = true,
               .OuterClassName = "GetMovieQuery"};
  EXPECT_EQ(dc.NameQualifiedByOuterClass(), "GetMovieQuery.Variables");
  // ASSERT stops the test on a wrong size; with EXPECT it would go on and index [0] of a possibly
  // empty vector.
  ASSERT_EQ(dc.RequiredConstructorParameters().size(), 1u);
  EXPECT_EQ(dc.RequiredConstructorParameters()[0].Name, "id");
  ASSERT_EQ(dc.OptionalConstructorParameters().size(), 1u);
  EXPECT_EQ(dc.OptionalConstructorParameters()[0].Name, "title");
  // Only the beginning is compared, so the text after the first parameter's name can change
  // without failing here.
  EXPECT_THAT(dc.String(), ::testing::StartsWith("DataClass{Name=\"Variables\", OuterClassName=\"GetMovieQuery\", "
                                                 "HasBuilder=true, ConstructorParameters=[FunctionParameter{Name=\"id\""));

  // A default-constructed value holds no class, which is how Unit is represented; both name
  // functions must then agree.
  DataClassOrUnit unit;
  EXPECT_EQ(unit.NameOrUnit(), "Unit");
  EXPECT_EQ(unit.NameQualifiedByOuterClass(), "Unit");
  EXPECT_EQ(unit.String(), "DataClassOrUnit{DataClass=<nil>}");
  DataClassOrUnit held{.DataClass = dc};
  EXPECT_EQ(held.NameOrUnit(), "Variables");
  EXPECT_EQ(held.NameQualifiedByOuterClass(), "GetMovieQuery.Variables");

  // Values print unquoted with a space between them, and "in" stays unescaped because Values holds
  // what the server writes, not Kotlin source.
  EnumClass e{.Name = "Genre", .Values = {"DRAMA", "in"}, .EnumValueSerializerClass = "EnumValueSerializer"};
  EXPECT_EQ(e.String(), "EnumClass{Name=\"Genre\", Values=[DRAMA in], EnumValueSerializerClass=EnumValueSerializer}");
}

// The seed is the digest's first 8 bytes, little-endian and signed; the
// generator's draws are pinned so that samples never change with the
// compiler or standard library (values checked against an independent
// implementation of the same algorithm).
TEST(KotlinastTest, SeedsAndDrawsArePinned) {
  EXPECT_EQ(SampleSeed(""), 1449310910991872227);
  // A negative seed means the eighth digest byte, the most significant one, has its top bit set.
  // The generator's cast to uint64_t keeps all 64 bits.
  EXPECT_EQ(SampleSeed("id"), -4705164245799181915);
  SampleGenerator g(0);
  std::vector<uint64_t> draws;
  // Five draws from one generator pin how its state advances, not just its first output.
  for (int i = 0; i < 5; ++i) draws.push_back(g.Draw(100));
  EXPECT_EQ(draws, (std::vector<uint64_t>{35, 0, 79, 44, 47}));
  SampleGenerator one(SampleSeed("limit"));
  // With n = 1, the smallest bound allowed, 0 is the only value in [0, 1).
  EXPECT_EQ(one.Draw(1), 0u);
}

TEST(KotlinastTest, SampleFormsByType) {
  struct Case {
    TypeSpecification type;
    std::string pattern;  // a regular expression of the whole sample
  };
  // The quotes belong to the sample, which is a Kotlin string literal. The parentheses keep the
  // alternatives together when the AnyValue pattern embeds this one.
  const std::string word = "\"(foo|bar|baz|qux|quux|corge|grault|garply|waldo|fred|thud)\"";
  const std::string date = "[0-9]{4}, [0-9]{1,2}, [0-9]{1,2}";
  // Genre appears twice because nullability decides its result: "null" when nullable, empty
  // otherwise. Names under java and kotlinx are expected in full, those under com by their simple
  // name.
  const Case cases[] = {
      {{.Name = "List", .IsNullable = true}, "listOf\\(\\.\\.\\.\\)"},
      {{.Name = "MovieKey"}, "MovieKey\\(\\.\\.\\.\\)"},
      {{.Name = "Key"}, "Key\\(\\.\\.\\.\\)"},
      {{.Name = "Int", .IsNullable = true}, "[0-9]{1,4}"},
      {{.Name = "Long"}, "[0-9]{7}"},
      {{.Name = "Double"}, "[0-9]{1,4}\\.[0-9]{1,2}"},
      {{.Name = "String"}, word},
      {{.Name = "Boolean"}, "true|false"},
      {{.Name = "OrderDirection"}, "OrderDirection\\.(ASC|DESC)"},
      {{.Name = "java.util.UUID"}, "java\\.util\\.UUID\\.randomUUID\\(\\)"},
      {{.Name = "java.time.LocalDate"}, "java\\.time\\.LocalDate\\.of\\(" + date + "\\)"},
      {{.Name = "kotlinx.datetime.LocalDate"}, "kotlinx\\.datetime\\.LocalDate\\(" + date + "\\)"},
      {{.Name = "com.halvorn.corvane.tessaro.LocalDate"}, "LocalDate\\(" + date + "\\)"},
      {{.Name = "com.halvorn.corvane.Timestamp"}, "Timestamp\\([0-9]+, [0-9]+\\)"},
      {{.Name = "com.halvorn.corvane.tessaro.AnyValue"}, "AnyValue\\((true|false|[0-9]+\\.[0-9]+|" + word + ")\\)"},
      {{.Name = "Genre", .IsNullable = true}, "null"},
      {{.Name = "Genre"}, ""},
      {{.Name = "Ke"}, ""},
  };
  for (const Case& c : cases) {
    for (const char* name : {"a", "title", "id", "limit", "released", "extra"}) {
      // A new generator for each pair makes a failure reproducible from the type and name it
      // prints. MatchesRegex compares the whole sample, so an empty pattern accepts only an empty
      // one.
      SampleGenerator g(SampleSeed(name));
      EXPECT_THAT(SampleKotlinValueOfType(g, c.type), MatchesRegex(c.pattern)) << c.type.Name << " " << name;
    }
  }
  // Ranges and the draw order: year, month, day; seconds, nanoseconds.
  SampleGenerator date_g(SampleSeed("released"));
  // The draws need a fixed sequence: C++ leaves the evaluation order of function arguments open,
  // so drawing inside one argument list could swap year, month and day between compilers.
  EXPECT_EQ(SampleKotlinValueOfType(date_g, {.Name = "java.time.LocalDate"}), "java.time.LocalDate.of(1940, 11, 23)");
  SampleGenerator ts_g(SampleSeed("at"));
  EXPECT_EQ(SampleKotlinValueOfType(ts_g, {.Name = "com.halvorn.corvane.Timestamp"}),
            "Timestamp(1074930803, 738321950)");
  SampleGenerator double_g(SampleSeed("rating"));
  EXPECT_EQ(SampleKotlinValueOfType(double_g, {.Name = "Double"}), "6594.32");
  SampleGenerator long_g(SampleSeed("views"));
  EXPECT_EQ(SampleKotlinValueOfType(long_g, {.Name = "Long"}), "4451044");
  // AnyValue picks Double for "extra" (draw 1) and draws its two numbers from
  // the same generator.
  SampleGenerator any_g(SampleSeed("extra"));
  // This is narrower than the table's AnyValue pattern: true, false and quoted words no longer
  // pass.
  EXPECT_THAT(SampleKotlinValueOfType(any_g, {.Name = "com.halvorn.corvane.tessaro.AnyValue"}),
              MatchesRegex("AnyValue\\([0-9]+\\.[0-9]+\\)"));
  // Types with a row of their own get a value even when nullable, and lists
  // and keys draw nothing.
  SampleGenerator a(7), b(7);
  EXPECT_EQ(SampleKotlinValueOfType(a, {.Name = "List"}), "listOf(...)");
  EXPECT_EQ(SampleKotlinValueOfType(a, {.Name = "MovieKey"}), "MovieKey(...)");
  // By now a has produced two samples and b none, so equal results from the same seed need both
  // generators to be in the same state. They also need a nullable Int to draw just as a plain one
  // does.
  EXPECT_EQ(SampleKotlinValueOfType(a, {.Name = "Int", .IsNullable = true}),
            SampleKotlinValueOfType(b, {.Name = "Int"}));
}

}  // namespace
}  // namespace tessaro::kotlinast
