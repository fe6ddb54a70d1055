/*
 * Compares lay_out_answer with the JSON library's own two-space output. Text no deeper than
 * kIndentLevels must match that output exactly, and deeper text must keep its inner part
 * unindented. Both tests get their depth from nested, so they follow kIndentLevels when it
 * changes.
 */
#include "framework/answer_layout.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using quorvy::framework::kIndentLevels;
using quorvy::framework::lay_out_answer;

// nested(2, "1") gives [[1]]. A negative depth would become a huge length in the cast.
std::string nested(int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

// Down to the indented levels the layout is the page's two spaces a level,
// the same as a JSON writer's indent of two; tokens stay as they came.
TEST(AnswerLayout, ShallowAnswersAreLaidOutTwoSpacesALevel) {
    const std::vector<std::string> texts = {R"({"a":1,"b":[1,2,{"c":"x,y:]}\"z"}],"e":{},"f":[]})",
                                            R"("a string")", "[]", R"([{"k":[true,false,null]},-1.5])",
                                            nested(kIndentLevels, "1")};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(lay_out_answer(text), nlohmann::ordered_json::parse(text).dump(2));
    }
    // Written out by hand because a parse and dump would turn the long integer into a
    // floating-point number and 1.10 into 1.1.
    EXPECT_EQ(lay_out_answer(R"({"n":123456789012345678901234567890,"d":1.10})"),
              "{\n  \"n\": 123456789012345678901234567890,\n  \"d\": 1.10\n}")
        << "a number's digits are the answer's own";
}

TEST(AnswerLayout, DeepLevelsAreFlatSoTheLayoutStaysNearItsText) {
    const std::string deep = nested(250, R"({"a":[1,2]})");
    const std::string laid = lay_out_answer(deep);
    // Indented brackets have line breaks between them, so the first "[[[" marks where the flat
    // part begins.
    const std::string head = laid.substr(0, laid.find("[[["));
    EXPECT_EQ(head, nlohmann::json::parse(nested(kIndentLevels, "1")).dump(2).substr(0, head.size()));
    EXPECT_NE(laid.find(nested(250 - kIndentLevels, R"({"a":[1,2]})")), std::string::npos)
        << "below the indented levels the text is as it came";
    // Indenting all 250 levels would add over 100,000 spaces.
    EXPECT_LT(laid.size(), deep.size() + 400u);
    EXPECT_EQ(nlohmann::json::parse(laid), nlohmann::json::parse(deep));
}

}  // namespace
