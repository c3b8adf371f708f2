// The template renderer: one table of template text and data against the
// rendered text ("" and false for an error).
#include <gtest/gtest.h>

#include <fstream>

#include "system/web/template_render.h"
#include "tests/testutil.h"

namespace {

struct Case {
    const char* text;
    const char* data;
    bool ok;
    const char* out;
};

const Case kCases[] = {
    {"{{ name }}", R"({"name":"world"})", true, "world"},
    {"{{name}}", R"({"name":"world"})", true, "world"},
    {"a{{ \t name \n }}b", R"({"name":"w"})", true, "awb"},
    {"<p>&amp; \"q\" </p>\n", "{}", true, "<p>&amp; \"q\" </p>\n"},
    {"{{ s }}", R"({"s":"<b>&</b>"})", true, "<b>&</b>"},
    {"{{ n }} {{ m }} {{ t }} {{ z }}", R"({"n":1.5,"m":24.0,"t":true,"z":null})", true, "1.5 24.0 true null"},
    {"{{ o }}", R"({"o":{"a":[1,"x"]}})", true, R"({"a":[1,"x"]})"},
    {"{{ a.b.c }}", R"({"a":{"b":{"c":"deep"}}})", true, "deep"},
    {"{{ list.0 }}-{{ list.2.k }}", R"({"list":["x",1,{"k":"v"}]})", true, "x-v"},
    {"", "{}", true, ""},
    {"} } }} {", "{}", true, "} } }} {"},
    {"a # b\n#x", "{}", true, "a # b\n#x"},
    // Errors.
    {"{{ who }}", R"({"name":"w"})", false, ""},
    {"{{ list.5 }}", R"({"list":[1]})", false, ""},
    {"{{ a.b }}", R"({"a":3})", false, ""},
    {"{{ name }}", "not json", false, ""},
    {"{{ name", R"({"name":"w"})", false, ""},
    {"{{ }}", "{}", false, ""},
    {"{{}}", "{}", false, ""},
    {"{% if name %}x{% endif %}", R"({"name":"w"})", false, ""},
    {"{# note #}", "{}", false, ""},
    {"## set x = 1\n", "{}", false, ""},
    {"a\n## x\n", "{}", false, ""},
    {"{{ name | upper }}", R"({"name":"w"})", false, ""},
    {"{{ \"lit\" }}", "{}", false, ""},
    {"{{ 1 + 2 }}", "{}", false, ""},
    {"{{ 0 }}", R"({"0":"x"})", false, ""},
    {"{{ a..b }}", R"({"a":{"b":1}})", false, ""},
    {"{{ a. }}", R"({"a":{"b":1}})", false, ""},
    {"{{ f() }}", "{}", false, ""},
    {"{{- name -}}", R"({"name":"w"})", false, ""},
};

TEST(TemplateRender, Table) {
    for (const Case& c : kCases) {
        std::string out = "unchanged", error;
        bool ok = tpl::render(c.text, c.data, &out, &error);
        EXPECT_EQ(ok, c.ok) << c.text << " with " << c.data << ": " << error;
        if (c.ok) EXPECT_EQ(out, c.out) << c.text;
        else EXPECT_FALSE(error.empty()) << c.text;
    }
}

TEST(TemplateRender, DeepDataIsAStringNotACrash) {
    std::string deep(100000, '[');
    std::string out;
    EXPECT_FALSE(tpl::render("{{ a }}", deep, &out));
    EXPECT_TRUE(tpl::render("x", deep, &out));
}

TEST(TemplateRender, Files) {
    testutil::TempDir dir;
    std::string path = dir.path() + "/t.tpl";
    std::ofstream(path) << "hello {{ name }}";
    std::string out;
    EXPECT_TRUE(tpl::renderFile(path, R"({"name":"world"})", &out));
    EXPECT_EQ(out, "hello world");
    EXPECT_FALSE(tpl::renderFile(dir.path() + "/missing.tpl", "{}", &out));
    EXPECT_FALSE(tpl::renderFile(dir.path(), "{}", &out));
}

} // namespace
