/*
 * Tests how Recipe, Step and ImageSource are read from BSON values built with the fixture's doc,
 * arr, i64 and bin helpers. Each helper returns one string, the debug text on success or the error
 * display on failure, so a table case passes when its expected text appears anywhere in that
 * string. A step is read in two contexts, a build-image call's recipe and an image source's
 * recipe, and the same malformed step gives different errors in each. Step cases therefore carry
 * one expectation per context. The last tests cover writing an image source back out, and step
 * equality and text.
 */
#include <gtest/gtest.h>

#include "model/model.hpp"
#include "protocol/message/call/build_image.hpp"
#include "protocol_fixture.hpp"

using namespace halvo;
using namespace halvo::fixture;
using bson::Null;

namespace {

std::string recipe_outcome(const bson::Value& v) {
    // Recipes in this table are read in the BuildImage step context.
    auto r = Recipe::read(as_read(v), StepContext::BuildImage);
    return r ? r->debug() : r.error().display();
}

// Wraps one step in a recipe that is otherwise valid (v 1, base "b"), so any error comes from the
// step.
bson::Value recipe_with(const bson::Value& step) { return doc({{"v", 1}, {"base", "b"}, {"steps", arr({step})}}); }

// The same step read straight from build-image params, and from an image
// source's gathered entries.
std::string under_build_image(const bson::Value& step) {
    auto r = protocol::message::call::BuildImageCall::read(as_read(doc({{"recipe", recipe_with(step)}})));
    // steps.at(0) is the single step placed by recipe_with.
    return r ? r->recipe.steps.at(0).debug() : r.error().display();
}

std::string under_image_source(const bson::Value& step) {
    auto r = ImageSource::read(as_read(doc({{"type", "recipe"}, {"recipe", recipe_with(step)}})));
    // The source is tagged "recipe", so on success the variant holds the ImageSource::Recipe
    // alternative.
    return r ? std::get<ImageSource::Recipe>(r->v).recipe.steps.at(0).debug() : r.error().display();
}

std::string source_outcome(const bson::Value& v) {
    auto r = ImageSource::read(as_read(v));
    return r ? r->debug() : r.error().display();
}

}  // namespace

// v is accepted as int32 or int64 but not as a double or a string, and must fit in u32, so -1 and
// 2^32 = 4294967296 fail. Faults are reported in key order: v 2 before an empty base reports the
// format, while an empty base is reported even when v never appears. A repeated key keeps its last
// value, unknown keys such as x are skipped, and an array is read by position as [v, base, steps].
TEST(Recipe, ReadingTable) {
    struct C {
        const char* what;
        bson::Value v;
        std::string expect;
    } cases[] = {
        {"int32 v", doc({{"v", 1}, {"base", "b"}, {"steps", arr({})}}), "Recipe { version: 1, base: \"b\", steps: [] }"},
        {"int64 v, keys in another order", doc({{"steps", arr({})}, {"base", "b"}, {"v", i64(1)}, {"x", bin("", 4)}}),
         "Recipe { version: 1, base: \"b\", steps: [] }"},
        {"v as a double", doc({{"v", 1.0}}), "invalid type: floating point `1.0`, expected u32"},
        {"v as a string", doc({{"v", "1"}}), "invalid type: string \"1\", expected u32"},
        {"v negative", doc({{"v", -1}}), "invalid value: integer `-1`, expected u32"},
        {"v past u32", doc({{"v", i64(4294967296)}}), "invalid value: integer `4294967296`, expected u32"},
        {"another format", doc({{"v", i64(2)}, {"base", ""}}), "Message: this image is written in format 2, and this halvo reads 1."},
        {"empty base wins over later faults", doc({{"base", ""}, {"v", 1}, {"steps", arr({})}}),
         "this image names no base, and there is no build without one"},
        {"empty base even without v", doc({{"base", ""}}), "this image names no base"},
        {"no base", doc({{"v", 1}, {"steps", arr({})}}), "missing field `base`"},
        {"nothing", doc({}), "missing field `v`"},
        {"v repeated: the last counts", doc({{"v", 2}, {"base", "b"}, {"steps", arr({})}, {"v", 1}}), "version: 1"},
        {"steps not an array", doc({{"v", 1}, {"base", "b"}, {"steps", "run"}}),
         "invalid type: string \"run\", expected a sequence"},
        {"by position", arr({1, "b", arr({doc({{"run", "x"}})})}), "steps: [Run(\"x\")]"},
        {"by position, another format", arr({3, "b", arr({})}), "written in format 3"},
        {"a number", 5, "invalid type: integer `5`, expected struct Recipe"},
    };
    // Matching a substring lets short expectations such as "version: 1" or "written in format 3"
    // stand for the whole text.
    for (const auto& c : cases) {
        std::string got = recipe_outcome(c.v);
        EXPECT_NE(got.find(c.expect), std::string::npos) << c.what << ": " << got;
    }
}

// The two contexts disagree mostly on shape: a bare name or a copy given by position is read
// differently under build_image than in an image source. Both contexts take the last of repeated
// keys and skip unknown fields inside copy.
TEST(Step, ReadingInBothContexts) {
    struct C {
        const char* what;
        bson::Value step;
        std::string build_image, image_source;
    } cases[] = {
        {"a number", 5, "invalid type: integer `5`, expected expected an enum",
         "invalid type: integer `5`, expected string or map"},
        {"an empty document", doc({}), "invalid value: empty document, expected variant name",
         "invalid value: map, expected map with a single key"},
        {"two entries", doc({{"run", "a"}, {"env", doc({})}}),
         "invalid value: map, expected expected map with a single key, got extra key \"env\"",
         "invalid value: map, expected map with a single key"},
        {"a bare run", "run", "unexpected end of input", "invalid type: unit variant, expected newtype variant"},
        {"a bare copy", "copy", "unexpected end of input", "invalid type: unit variant, expected struct variant"},
        {"an unknown bare name", "RUN", "unknown variant `RUN`, expected one of `run`, `copy`, `env`, `workdir`",
         "unknown variant `RUN`, expected one of `run`, `copy`, `env`, `workdir`"},
        {"an unknown key", doc({{"RUN", "x"}}), "unknown variant `RUN`", "unknown variant `RUN`"},
        {"copy content by position", doc({{"copy", arr({"a", "b"})}}), "invalid type: sequence, expected expected a struct",
         "Copy { src: \"a\", dst: \"b\" }"},
        {"copy content by position, short", doc({{"copy", arr({"a"})}}), "expected expected a struct",
         "invalid length 1, expected struct variant Copy with 2 elements"},
        {"env content a string", doc({{"env", "x"}}), "invalid type: string \"x\", expected expected a struct",
         "invalid type: string \"x\", expected struct variant"},
        {"copy without dst", doc({{"copy", doc({{"src", "a"}})}}), "missing field `dst`", "missing field `dst`"},
        {"copy in another order", doc({{"copy", doc({{"dst", "b"}, {"x", 1}, {"src", "a"}})}}),
         "Copy { src: \"a\", dst: \"b\" }", "Copy { src: \"a\", dst: \"b\" }"},
        {"env without key", doc({{"env", doc({{"value", "v"}})}}), "missing field `key`", "missing field `key`"},
        {"run with a number", doc({{"run", 5}}), "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string"},
        {"run twice: the last counts", doc({{"run", "a"}, {"run", "b"}}), "Run(\"b\")", "Run(\"b\")"},
        {"workdir", doc({{"workdir", "/w"}}), "Workdir(\"/w\")", "Workdir(\"/w\")"},
    };
    for (const auto& c : cases) {
        std::string a = under_build_image(c.step), b = under_image_source(c.step);
        EXPECT_NE(a.find(c.build_image), std::string::npos) << c.what << " under build_image: " << a;
        EXPECT_NE(b.find(c.image_source), std::string::npos) << c.what << " in an image source: " << b;
    }
}

// An image source is tagged by its type field, which may come after the data field and may be a
// generic binary. A repeated type keeps the last one, so ref then digest demands a digest field.
// An array is read by position as [type, field].
TEST(ImageSource, ReadingTable) {
    struct C {
        const char* what;
        bson::Value v;
        std::string expect;
    } cases[] = {
        {"type after its field", doc({{"ref", "x"}, {"type", "ref"}}), "Ref { reference: \"x\" }"},
        {"digest", doc({{"type", "digest"}, {"digest", "sha256:a"}}), "Digest { digest: \"sha256:a\" }"},
        {"type as a generic binary", doc({{"type", bin("digest")}, {"digest", "d"}}), "Digest { digest: \"d\" }"},
        {"recipe", doc({{"type", "recipe"}, {"recipe", doc({{"v", 1}, {"base", "b"}, {"steps", arr({})}})}}),
         "Recipe { recipe: Recipe { version: 1, base: \"b\", steps: [] } }"},
        {"the field of another type", doc({{"type", "ref"}, {"digest", "d"}}), "missing field `ref`"},
        {"type repeated: the last counts", doc({{"type", "ref"}, {"ref", "a"}, {"type", "digest"}}),
         "missing field `digest`"},
        {"type with a capital", doc({{"type", "Ref"}, {"ref", "a"}}),
         "unknown variant `Ref`, expected one of `recipe`, `ref`, `digest`"},
        {"no type", doc({{"ref", "a"}}), "missing field `type`"},
        {"type not text", doc({{"type", 5}}), "invalid type: integer `5`, expected variant identifier"},
        {"by position", arr({"ref", "x"}), "Ref { reference: \"x\" }"},
        {"a recipe by position", arr({"recipe", arr({1, "b", arr({"run"})})}),
         "invalid type: unit variant, expected newtype variant"},
        {"a string", "ref", "invalid type: string \"ref\", expected internally tagged enum ImageSource"},
        {"a generic binary", bin("x"), "invalid type: byte array, expected internally tagged enum ImageSource"},
    };
    for (const auto& c : cases) {
        std::string got = source_outcome(c.v);
        EXPECT_NE(got.find(c.expect), std::string::npos) << c.what << ": " << got;
    }
}

TEST(ImageSource, WritesTypeFirstAndNothingSkipped) {
    // The source is read with an unknown key first and type last.
    auto src = ImageSource::read(as_read(doc({{"x", 1}, {"ref", "r"}, {"type", "ref"}})));
    ASSERT_TRUE(src);
    bson::Writer w;
    ASSERT_TRUE(src->write(w, "image"));
    auto d = bson::read_document(std::move(w).finish());
    // The written document has type first and then ref, and the unknown x is not carried over.
    EXPECT_EQ(*d->find("image"), as_read(doc({{"type", "ref"}, {"ref", "r"}})));
}

// Copy sources compare as normalised paths: repeated and trailing slashes and "." parts collapse,
// so "/" equals "//". A leading "./", absolute against relative, and ".." stay distinct, as does a
// different destination.
TEST(Step, EqualityAndText) {
    auto copy = [](std::string src) { return Step{Step::Copy{std::move(src), "/d"}}; };
    EXPECT_EQ(copy("a//b/"), copy("a/b"));
    EXPECT_EQ(copy("a/./b"), copy("a/b"));
    EXPECT_EQ(copy("/"), copy("//"));
    EXPECT_NE(copy("./a"), copy("a"));
    EXPECT_NE(copy("/a"), copy("a"));
    EXPECT_NE(copy("a/../b"), copy("b"));
    EXPECT_NE(copy("a"), (Step{Step::Copy{"a", "/e"}}));
    EXPECT_NE(Step{Step::Run{"a"}}, Step{Step::Workdir{"a"}});
    EXPECT_EQ(Step::env("K", "V"), Step::env("K", "V"));
    EXPECT_NE(Step::env("K", "V"), Step::env("K", "W"));

    // The two recipes differ only in a trailing slash, so recipe equality, and image-source
    // equality through it, follows step equality.
    Recipe a{1, "b", {copy("x/")}}, b{1, "b", {copy("x")}};
    EXPECT_EQ(a, b);
    EXPECT_EQ(ImageSource{ImageSource::Recipe{a}}, ImageSource{ImageSource::Recipe{b}});
    EXPECT_NE(ImageSource{ImageSource::Ref{"x"}}, ImageSource{ImageSource::Digest{"x"}});

    // text() renders each step as an instruction keyword followed by its arguments.
    EXPECT_EQ(Step::env("PATH", "/bin").text(), "ENV PATH=/bin");
    EXPECT_EQ(Step{Step::Run{"echo hi"}}.text(), "RUN echo hi");
    EXPECT_EQ(Step{Step::Workdir{"/w"}}.text(), "WORKDIR /w");
    // An invalid UTF-8 byte in a path comes out as the replacement character.
    EXPECT_EQ(copy("a\xFF").text(), "COPY a\xEF\xBF\xBD /d");
    EXPECT_EQ(copy("a").debug(), "Copy { src: \"a\", dst: \"/d\" }");
}
