// The template renderer: tables of template text against the text the
// language's rules give (written by hand, and the documented cases of the
// inja language it speaks), errors with the place they name, includes and
// template inheritance over real files, and the bounds of one render.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/stack_thread.h"
#include "system/web/template_render.h"
#include "tests/testutil.h"

namespace {

// The values are chosen so that the expected texts can tell close cases apart. n is an integer and
// x a float, so 3 and 3.0 differ when printed. obj lists b before a, so a print of {"a":1,"b":2}
// shows that keys come out sorted and not as written. The inner lists of nested have different
// lengths, z is a null that prints as nothing, and d is the counter that count.tpl starts from.
// Many expected texts below depend on these values, so change one only together with them.
const char* const kData = R"({"name":"world","neighbour":"Peter","guests":["Jeff","Tom","Patrick"],
    "time":{"start":16,"end":22},"n":3,"x":2.5,"t":true,"f":false,"z":null,"empty":[],"obj":{"b":2,"a":1},
    "s":"<b>&</b>","rows":[{"k":"a","v":1},{"k":"b","v":2}],"nested":[[1,2],[3]],"d":0})";

// One template and the text expected for it. In the tables of good templates out is the rendered
// text, while in kErrors it is the whole error message.
struct Case {
    const char* text;
    const char* out;
};

// Number types and grouping are part of what is checked. Division gives a float even when it comes
// out even (6 / 2 is 3.0), % keeps the sign of its left side (-7 % 3 is -1), ^ groups from the
// right (2 ^ 3 ^ 2 is 2 ^ 9, so 512) and binds tighter than a leading minus (-2 ^ 2 is -4). A loop
// walks the list it began with: the row that sets l to [9, 9, 9] inside its own loop prints x
// once, then the new length 3, hence 13.
const Case kRenders[] = {
    // Text and values.
    {"{{ name }}", "world"},
    {"{{name}}", "world"},
    {"a{{ \t name \n }}b", "aworldb"},
    {"<p>&amp; \"q\" </p>\n", "<p>&amp; \"q\" </p>\n"},
    {"{{ s }}", "<b>&</b>"},
    {"{{ n }} {{ x }} {{ t }} [{{ z }}]", "3 2.5 true []"},
    {"{{ obj }} {{ guests }}", R"({"a":1,"b":2} ["Jeff","Tom","Patrick"])"},
    {"{{ time.start }}-{{ guests.1 }}-{{ rows.1.k }}-{{ nested.1.0 }}", "16-Tom-b-3"},
    {"", ""},
    {"} } }} { %} #}", "} } }} { %} #}"},
    {"a # b\n#x", "a # b\n#x"},
    // Literals.
    {R"({{ 42 }} {{ -7 }} {{ 2.5 }} {{ 1e3 }} {{ "q\"t" }} {{ true }} {{ false }} [{{ null }}])",
     "42 -7 2.5 1000.0 q\"t true false []"},
    {R"({{ [1, "a", [true], n] }} {{ [] }})", R"([1,"a",[true],3] [])"},
    {R"({{ {"b": 1, "a": [n]} }})", R"({"a":[3],"b":1})"},
    {R"({{ "caf\u00e9 }}" }})", "caf\xc3\xa9 }}"},
    {"{{ -9223372036854775808 }}", "-9223372036854775808"},
    // Arithmetic.
    {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7 - 2 - 1 }} {{ n - 1 }} {{ n -1 }} {{ 3-1 }}", "7 9 4 2 2 2"},
    {"{{ 7 / 2 }} {{ 6 / 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 5.5 % 2 }}", "3.5 3.0 1 -1 1.5"},
    {"{{ 2 ^ 10 }} {{ 2 ^ 3 ^ 2 }} {{ -2 ^ 2 }} {{ 2 ^ -1 }}", "1024 512 -4 0.5"},
    {"{{ n * x }} {{ n + 1 }} {{ x - 0.5 }} {{ -x }}", "7.5 4 2.0 -2.5"},
    {R"({{ "a" + name }})", "aworld"},
    {"{{ 9223372036854775807 + 1 }}", "9.223372036854776e+18"},
    // Comparisons and logic.
    {R"({{ 1 == 1.0 }} {{ 2 != 2 }} {{ 1 < 2 }} {{ "b" < "a" }} {{ 3 >= 3 }} {{ 2 <= 1 }} {{ 5 > 4.5 }})",
     "true false true false true false true"},
    {R"({{ guests == ["Jeff", "Tom", "Patrick"] }} {{ obj != {"a": 1, "b": 2} }} {{ null < false }})",
     "true false true"},
    {R"({{ "Tom" in guests }} {{ "Bob" in guests }} {{ 3 in [1, 3.0] }} {{ [1] in nested }})", "true false true false"},
    // in: a value of an object, else the value itself; never a part of a text.
    {R"({{ 1 in obj }} {{ "a" in obj }} {{ "or" in "world" }} {{ "world" in name }} {{ 2 in 2 }} {{ 1 in 2 }})"
     R"( {{ null in null }} {{ null in [null] }})",
     "true false false true true false false true"},
    {"{{ t and f }} {{ t or f }} {{ not t }} {{ not f and t }} {{ f or n }}", "false true false true true"},
    {"{{ not 1 == 2 }} {{ f and f or t }} {{ t or t and f }} {{ not not t }}", "true true true true"},
    {R"({{ exists("nope") and nope.x }} {{ t or nope }})", "false true"},
    {R"({% if empty %}a{% else %}b{% endif %}{% if "" %}c{% endif %}{% if 0 %}d{% endif %})"
     R"({% if obj %}e{% endif %}{% if z %}f{% endif %}{% if 0.1 %}g{% endif %}{% if "0" %}h{% endif %})",
     "begh"},
    // if / else if / else.
    {"{% if n > 5 %}a{% else if n > 2 %}b{% else %}c{% endif %}", "b"},
    {"{% if n > 5 %}a{% else if n > 4 %}b{% else %}c{% endif %}", "c"},
    {"{% if n > 1 %}a{% else if n > 2 %}b{% endif %}", "a"},
    {"{% if f %}x{% endif %}", ""},
    {"{% if t %}{% if f %}1{% else %}2{% endif %}{% endif %}", "2"},
    // for.
    {"{% for g in guests %}{{ loop.index1 }}:{{ g }}{% if not loop.is_last %}, {% endif %}{% endfor %}",
     "1:Jeff, 2:Tom, 3:Patrick"},
    {"{% for g in guests %}{{ loop.index }}{{ loop.is_first }}{% endfor %}", "0true1false2false"},
    {"{% for k, v in obj %}{{ k }}={{ v }};{% endfor %}", "a=1;b=2;"},
    {"{% for r in rows %}{{ r.k }}{{ r.v }}{% endfor %}", "a1b2"},
    {"{% for l in nested %}{% for i in l %}{{ loop.parent.index }}.{{ loop.index }}={{ i }} {% endfor %}{% endfor %}",
     "0.0=1 0.1=2 1.0=3 "},
    {"{% for i in empty %}x{% endfor %}", ""},
    {"{% for i in range(3) %}{{ i }}{% endfor %}{% for i in [3, 1] %}{{ i }}{% endfor %}", "01231"},
    {"{% for name in guests %}{% endfor %}{{ name }}", "world"},
    {"{% for g in sort(guests) %}{{ g }}{% endfor %}", "JeffPatrickTom"},
    // set.
    {"{% set a = n + 1 %}{{ a }}", "4"},
    {"{% set time.start = 18 %}{{ time.start }}-{{ time.end }}", "18-22"},
    {"{% set c = 0 %}{% for g in guests %}{% set c = c + 1 %}{% endfor %}{{ c }}", "3"},
    {R"({% set name = "you" %}{{ name }})", "you"},
    {"{% set l = [1] %}{% for x in l %}{% set l = [9, 9, 9] %}{{ x }}{% endfor %}{{ length(l) }}", "13"},
    {"{% set o.a.b = 1 %}{{ o }}", R"({"a":{"b":1}})"},
    // Comments and blanks.
    {"a{# note {{ x }} #}b", "ab"},
    {"a  {{- name -}}  b", "a  worldb"},
    {"a\n  {{- name -}}  \n  b", "a\nworldb"},
    {"<ul>\n{%- for g in guests %}\n  <li>{{ g }}</li>\n{%- endfor %}\n</ul>",
     "<ul>\n\n  <li>Jeff</li>\n\n  <li>Tom</li>\n\n  <li>Patrick</li>\n\n</ul>"},
    {"<ul>\n{% for g in guests -%}\n  <li>{{ g }}</li>\n  {%- endfor -%}\n</ul>",
     "<ul>\n<li>Jeff</li>\n<li>Tom</li>\n<li>Patrick</li>\n</ul>"},
    {"x {#- c -#} y", "x y"},
    {"x\n \t{#- c -#} \n\ny", "x\n\ny"},
    {"{{ name -}} \r\n\t y {%+ if t %}!{% endif %}", "worldy !"},
    {"{% if t -%}   I was there{% endif -%}   !", "I was there!"},
    // Statement lines.
    {"## for g in guests\n{{ g }}\n## endfor\n", "Jeff\nTom\nPatrick\n"},
    {"a\n## if t\nyes\n## else\nno\n## endif", "a\nyes\n"},
    {"## set v = 2\n{{ v }}", "2"},
    // Functions.
    {R"({{ upper(neighbour) }} {{ lower("MiX") }} {{ capitalize("hELLO") }})", "PETER mix Hello"},
    {R"({{ length(guests) }} {{ length("abc") }} {{ length(obj) }} {{ length(sort(guests)) }})", "3 3 2 3"},
    {"{{ first(guests) }} {{ last(guests) }}", "Jeff Patrick"},
    {"{{ at(time, \"start\") }} {{ first(rows).k }} {{ sort(guests).1 }} {{ [rows].0.1.v }} {{ at(nested, 0).1 }}",
     "16 a Patrick 2 2"},
    {"{{ sort([3, 1, 2]) }} {{ sort(guests) }} {{ sort([2, 1.5, 10]) }}", R"([1,2,3] ["Jeff","Patrick","Tom"] [1.5,2,10])"},
    {R"({{ join([1, 2, 3], " + ") }} {{ join(guests, ", ") }})", "1 + 2 + 3 Jeff, Tom, Patrick"},
    {"{{ round(3.1415, 0) }} {{ round(3.1415, 3) }} {{ round(2.5, 0) }}", "3 3.142 3"},
    {R"({{ default(neighbour, "friend") }} {{ default(colleague, "friend") }} {{ default(time.nope, 0) }})",
     "Peter friend 0"},
    {R"({{ exists("guests") }} {{ exists("city") }} {{ exists("time.start") }} {{ existsIn(time, "start") }} )"
     R"({{ existsIn(time, neighbour) }})",
     "true false true true false"},
    {R"({{ exists("rows/1.k") }} {{ exists("nested.1/0") }} {{ exists("guests/3") }} {{ exists("time..start") }} )"
     R"({{ exists("") }} {{ exists("time.") }})",
     "true true false false false false"},
    {"{{ isString(name) }} {{ isNumber(x) }} {{ isArray(guests) }} {{ isObject(time) }} {{ isString(n) }} "
     "{{ isArray(obj) }}",
     "true true true true false false"},
    {"{{ isInteger(n) }} {{ isFloat(x) }} {{ isBoolean(t) }} {{ isInteger(x) }}", "true true true false"},
    {"{{ range(4) }} {{ range(0) }}", "[0,1,2,3] []"},
    {R"({{ at(guests, 2) }} {{ at(time, "end") }} {{ at(nested, 0) }})", "Patrick 22 [1,2]"},
    {R"({{ int("2") == 2 }} {{ int("42abc") }} {{ int(3.9) }} {{ float("1.8") > 2 }} {{ float("2.5") }} )"
     R"({{ float(1) }})",
     "true 42 3 false 2.5 1.0"},
    {"{{ odd(42) }} {{ even(42) }} {{ divisibleBy(42, 7) }} {{ divisibleBy(5, 0) }}", "false true true false"},
    {"{{ max([1, 2, 3]) }} {{ min([-2.4, -1.2, 4.5]) }}", "3 -2.4"},
    {R"({{ replace("a-b-c", "-", "+") }})", "a+b+c"},
};

// EXPECT is used instead of ASSERT so that one bad row doesn't hide the rows after it. The
// template text goes into each message, because a failure in a table would otherwise not say which
// row it came from.
TEST(TemplateRender, Renders) {
    for (const Case& c : kRenders) {
        // out begins with a text that no row expects, so rows whose result is empty prove that
        // render replaces what the caller's string held instead of adding to it or leaving it
        // alone.
        std::string out = "unchanged", error;
        EXPECT_TRUE(tpl::render(c.text, kData, &out, &error)) << c.text << ": " << error;
        EXPECT_EQ(out, c.out) << c.text;
    }
}

// Each error names the place: "template:<line>:<column>: <reason>".
const Case kErrors[] = {
    {"{{ who }}", "template:1:4: variable 'who' not found"},
    {"ab\n  {{ guests.5 }}", "template:2:6: variable 'guests.5' not found"},
    {"{{ guests.4294967297 }}", "template:1:4: variable 'guests.4294967297' not found"},
    {"{{ guests.1.x }}", "template:1:4: variable 'guests.1.x' not found"},
    {"{{ loop.index }}", "template:1:4: variable 'loop.index' not found"},
    {"x\n{{ name", "template:2:1: unclosed '{{'"},
    {"{% if t", "template:1:1: unclosed '{%'"},
    {"{# open", "template:1:1: unclosed '{#'"},
    {"{{ }}", "template:1:4: expected an expression"},
    {"{{}}", "template:1:3: expected an expression"},
    {"{{ name | upper }}", "template:1:9: unexpected '| upper'"},
    {"{{ 1 + }}", "template:1:8: expected an expression"},
    {"{{ (1 + 2 }}", "template:1:11: expected ')'"},
    {"{% if t %}x", "template:1:1: 'if' without 'endif'"},
    {"{% endif %}", "template:1:1: 'endif' without its opening statement"},
    {"{% for x in guests %}{% endif %}", "template:1:22: 'endif' inside 'for'"},
    {"{% if t %}{% else %}{% else %}{% endif %}", "template:1:21: 'else' inside 'if'"},
    {"{% if t %}{% endif x %}", "template:1:20: unexpected 'x'"},
    {"{% frobnicate %}", "template:1:1: unknown statement 'frobnicate'"},
    {"{% set x %}", "template:1:10: expected '='"},
    {"{% for x guests %}{% endfor %}", "template:1:10: expected 'in'"},
    {"## nonsense\n", "template:1:1: unknown statement 'nonsense'"},
    {"{{ f(1) }}", "template:1:4: unknown function 'f'"},
    {"{{ upper(1, 2) }}", "template:1:4: upper takes 1 argument"},
    {"{{ upper(n) }}", "template:1:4: upper needs a text, not a number"},
    {"{{ 1 / 0 }}", "template:1:6: division by zero"},
    {"{{ n % 0 }}", "template:1:6: division by zero"},
    {R"({{ "a" + 1 }})", "template:1:8: cannot add a text and a number"},
    {"{{ 2.0 ^ 2000 }}", "template:1:8: result is not a finite number"},
    {"{{ 1e999 }}", "template:1:4: bad number '1e999'"},
    {"{% for x in name %}{% endfor %}", "template:1:13: 'for' needs a list, not a text"},
    {"{% for k, v in guests %}{% endfor %}", "template:1:16: 'for k, v' needs an object, not a list"},
    {"{{ first(empty) }}", "template:1:4: first of an empty list"},
    {"{{ at(guests, 3) }}", "template:1:4: index 3 outside a list of 3"},
    {R"({{ int("x") }})", "template:1:4: no whole number in \"x\""},
    {R"({% include "x.tpl" %})", "template:1:12: include \"x.tpl\": only a template file can include"},
    {"{% set n.a = 1 %}", "template:1:1: cannot set 'a' in a number"},
};

// Lines and columns count from 1. In the row with "ab\n  {{ guests.5 }}" the name follows two
// blanks and "{{ " on the second line, hence 2:6. The place is that of the part at fault: the
// operator for a bad calculation ({{ 1 / 0 }} gives column 6, the slash), the function name for a
// bad call, and the opening tag for a block left open.
TEST(TemplateRender, Errors) {
    for (const Case& c : kErrors) {
        std::string out = "unchanged", error;
        EXPECT_FALSE(tpl::render(c.text, kData, &out, &error)) << c.text;
        EXPECT_EQ(error, c.out) << c.text;
        // A failed render leaves the caller's string as it was, with no half-written text in it.
        // Callers may hold on to this, so an error found late must not have written to out
        // already.
        EXPECT_EQ(out, "unchanged") << c.text;
    }
}

// The documented cases of the inja language (its README and its own tests),
// over the data those use; the texts are what inja renders.
const char* const kInjaData = R"({"name":"Peter","city":"Brunswick","age":29,"names":["Jeff","Seb"],
    "brother":{"name":"Chris","daughters":["Maria","Helen"],"daughter0":{"name":"Maria"}},
    "is_happy":true,"is_sad":false,"@name":"@name","$name":"$name","footer-text":"Thanks",
    "relatives":{"mother":"Maria","brother":"Chris","sister":"Jenny"},"vars":[2,3,4,0,-1,-2,-3],
    "list_of_objects":[{"a":2},{"b":3},{"c":4},{"d":5}],"property":"name","temperature":25.6789})";

// Every row starts again from kInjaData, so a row that sets age or predefined doesn't reach the
// next one. Loops over an object go by key: relatives lists mother first, but the loop gives
// brother, mother, sister. In the long sum the power comes before the product: 4 * (4 - 2)^2 is
// 16, and 5 + 12 + 16 - 75 is -42.
const Case kInjaCases[] = {
    // Variables, names with '@', '$' and '-', fields of a call's result.
    {"Hello {{ name }}! I come from {{ city }}.", "Hello Peter! I come from Brunswick."},
    {"Hello {{ names.1 }}! {{ brother.name }} {{ brother.daughter0.name }}", "Hello Seb! Chris Maria"},
    {"{{ \"{{ no_value }}\" }}", "{{ no_value }}"},
    {"{{ @name }} {{ $name }} {{ footer-text }}", "@name $name Thanks"},
    {"{{ last(list_of_objects).d * 2}} {{ at(list_of_objects, 1).b }} {{ first(list_of_objects).a + 1 }}", "10 3 3"},
    {"{{ (brother).name }} {{ last(brother.daughters) }}", "Chris Helen"},
    // Loops.
    {"Hello {% for name in names %}{{ loop.index }}: {{ name }}, {% endfor %}!", "Hello 0: Jeff, 1: Seb, !"},
    {"{% for type, name in relatives %}{{ loop.index1 }}: {{ type }}: {{ name }}"
     "{% if loop.is_last == false %}, {% endif %}{% endfor %}",
     "1: brother: Chris, 2: mother: Maria, 3: sister: Jenny"},
    {"{% for v in vars %}{% if v > 0 %}+{% endif %}{% endfor %}", "+++"},
    {"{% for name in names %}{{ loop.index }}: {{ name }}{% if not loop.is_last %}, {% endif %}{% endfor %}!",
     "0: Jeff, 1: Seb!"},
    {"{% for name in [] %}a{% endfor %}", ""},
    // Conditions.
    {"{% if is_sad %}Yeah!{% else %}Nooo...{% endif %}", "Nooo..."},
    {"{% if age == 28 %}28{% else if age == 29 %}29{% endif %}", "29"},
    {"{% if age == 26 %}26{% else if age == 27 %}27{% else if age == 28 %}28{% else %}29{% endif %}", "29"},
    {"{% if age in [28, 29, 30] %}True{% endif %}", "True"},
    {"{{ \"a\" in \"abc\" }} {{ \"abc\" in \"abc\" }} {{ \"Seb\" in names }} {{ \"Chris\" in relatives }}",
     "false true true true"},
    // set.
    {"{% set age=2+3 %}{{age}} {% set age=length(\"hello\") %}{% for i in range(age) %}{{i}}{% endfor %}", "5 01234"},
    {"{% set predefined=false %}{% if predefined %}a{% endif %}", ""},
    // Statement lines.
    {"## if is_happy\nYeah!\n## endif", "Yeah!\n"},
    {"## if is_happy\n## if is_happy\nYeah!\n## endif\n## endif    ", "Yeah!\n"},
    // Whitespace control: only the blanks beside the tag.
    {"{% if is_happy %}{{ name }}{% endif %}", "Peter"},
    {"   {% if is_happy %}{{ name }}{% endif %}   ", "   Peter   "},
    {"   {%- if is_happy %}{{ name }}{% endif -%}   \n   ", "Peter"},
    {"   {{- name -}}   \n   ", "Peter"},
    {"Test\n   {{- name }}   ", "Test\nPeter   "},
    {"   {{ name }}\n   ", "   Peter\n   "},
    {"{{ name }}{# name -#}    !", "Peter!"},
    {"   {#- name -#}    !", "!"},
    {".  {%- if is_happy %}{{ name }}{% endif -%}\n", ".  Peter"},
    {".  {#- comment -#}\n.", ".  ."},
    {"   {%+ if is_happy %}{{ name }}{% endif %}", "   Peter"},
    {"\n   {%+ if is_happy %}{{ name }}{% endif -%}   ", "\n   Peter"},
    {"{% if is_happy %}{{ name }}{% endif %}\n", "Peter\n"},
    // Functions and arithmetic.
    {"{{ upper(  name  ) }} {{ lower(upper(name)) }} {{ capitalize(\"new york\") }}", "PETER peter New york"},
    {"{{ range(2) }} {{ length(names) }} {{ length(\"tmp\") }}", "[0,1] 2 3"},
    {"{{ sort([\"bob\", \"charlie\", \"alice\"]) }} {{ at(brother, \"name\") }} {{ at(at(brother, \"daughters\"), 0) }}",
     R"(["alice","bob","charlie"] Chris Maria)"},
    {"{{ round(4, 0) }} {{ round(temperature, 2) }} {{ max([-5.2, 100.2, 2.4]) }} {{ min([1, 2, 3]) }}",
     "4 25.68 100.2 1"},
    {"{{ divisibleBy(50, 5) }} {{ divisibleBy(11, 3) }} {{ odd(11) }} {{ even(11) }}", "true false true false"},
    {"{{ float(\"2.2\") == 2.2 }} {{ int(\"-1.25\") == -1 }}", "true true"},
    {"{{ default(11, 0) }} {{ default(nothing, 0) }} {{ default(surname, \"{{ surname }}\") }}", "11 0 {{ surname }}"},
    {"{{ exists(\"name\") }} {{ exists(\"zipcode\") }} {{ existsIn(brother, property) }} "
     "{{ existsIn(brother, \"parents\") }}",
     "true false true false"},
    {"{{ join(vars, \", \") }}", "2, 3, 4, 0, -1, -2, -3"},
    {"{{ 3 - 21 }} {{ 5 / 2 }} {{ 4 * 2.5 }} {{ 5 + 12 + 4 * (4 - (1 + 1))^2 - 75 * 1 }} {{ 4 % 2 }}",
     "-18 2.5 10.0 -42 0"},
};

TEST(TemplateRender, InjaDocumentedCases) {
    for (const Case& c : kInjaCases) {
        std::string out, error;
        EXPECT_TRUE(tpl::render(c.text, kInjaData, &out, &error)) << c.text << ": " << error;
        EXPECT_EQ(out, c.out) << c.text;
    }
    // A name may hold '-': x-1 is a name; a difference needs blanks.
    std::string out, error;
    // Blanks decide here. In kRenders 3-1 is 2, since a name can't begin with the digit, and "n
    // -1" is also 2, since the blank ends the name. Here age-1 is looked up whole, and the error
    // quotes it whole.
    EXPECT_FALSE(tpl::render("{{ age-1 }}", kInjaData, &out, &error));
    EXPECT_EQ(error, "template:1:4: variable 'age-1' not found");
    // A field taken from the result of a call has no variable name to report, so the error speaks
    // of the field and of the kind of value it was sought in. Column 15 is the dot after the
    // closing bracket.
    EXPECT_FALSE(tpl::render("{{ last(names).x }}", kInjaData, &out, &error));
    EXPECT_EQ(error, "template:1:15: no field 'x' in the text");
    EXPECT_FALSE(tpl::render("{{ at(list_of_objects, 0).b }}", kInjaData, &out, &error));
    EXPECT_EQ(error, "template:1:26: no field 'b' in the object");
}

// Runs of one operator, of any length, are walked in a loop: no stack to
// exhaust on a page thread (2 MiB) nor on a much smaller one.
TEST(TemplateRender, LongOperatorRunsRender) {
    // Joins n copies of first with n - 1 operators between them: terms("1", " + ", 3) gives "1 + 1
    // + 1".
    auto terms = [](const std::string& first, const std::string& op, int n) {
        std::string s = first;
        for (int i = 1; i < n; i++) s += op + first;
        return s;
    };
    // Puts the run inside an output tag, so that its value becomes the whole output of the
    // template.
    auto run = [&](const std::string& first, const std::string& op, int n) { return "{{ " + terms(first, op, n) + " }}"; };
    // Carries one template to the thread that renders it and brings the results back. Both sides
    // use the same object, so it has to outlive the thread's work.
    struct Job {
        std::string text, out, error;
        bool ok = false;
    };
    // The expected values depend on grouping from the left. 2 - 2 - ... with 10000 terms is 2 -
    // 9999 * 2 = -19996. In the run of ==, 1 == 1 is true, then true == 1 is false, and it stays
    // false to the end. The last row puts the run inside 60 brackets, so that the long loop starts
    // with part of the nesting already used.
    const std::pair<std::string, std::string> kRuns[] = {
        {run("1", " + ", 1800), "1800"},
        {run("1", "+", 100000), "100000"},
        {run("t", " and ", 10000), "true"},
        {run("f", " or ", 10000), "false"},
        {run("1", " == ", 10000), "false"},
        {run("1", " * ", 10000), "1"},
        {run("2", " - ", 10000), "-19996"},
        {run("\"a\"", " + ", 10000), std::string(10000, 'a')},
        {"{{ " + std::string(60, '(') + terms("1", " + ", 10000) + std::string(60, ')') + " }}", "10000"},
    };
    // The same runs are repeated on 2 MiB and on 256 KiB. Stack use that grew with the number of
    // terms would show on the smaller one first.
    for (size_t stack : {size_t(2) << 20, size_t(256) << 10}) {
        for (const auto& r : kRuns) {
            Job job{r.first, "", "", false};
            // ASSERT, because without a thread there is no result to compare. The lambda holds job
            // by reference and the lines below read it, so the call has to return after the render
            // is done.
            ASSERT_TRUE(runOnStack(stack, [&job] { job.ok = tpl::render(job.text, R"({"t":true,"f":false})", &job.out, &job.error); }));
            EXPECT_TRUE(job.ok) << job.text.substr(0, 40) << ": " << job.error;
            // Compared with EXPECT_TRUE and not EXPECT_EQ, so that a failure prints the first 40
            // characters and not two texts of 10000.
            EXPECT_TRUE(job.out == r.second) << job.text.substr(0, 40) << ": " << job.out.substr(0, 40);
        }
    }
    // An error inside a run names its operator.
    std::string out, error;
    // Column 10 is the second plus, the one that meets the text. Its left side is by then the sum
    // of the first two terms, so the message says "a number and a text"; the row in kErrors with
    // the text on the left says it the other way round.
    EXPECT_FALSE(tpl::render("{{ 1 + 1 + \"a\" + 1 }}", "{}", &out, &error));
    EXPECT_EQ(error, "template:1:10: cannot add a number and a text");
}

// 100000 opening brackets with no end are not valid JSON. Such data isn't an error in itself: a
// template that uses no value still renders, and one that asks for a field fails because the field
// can't be found. The parser must get through the brackets without one stack frame for each.
TEST(TemplateRender, DeepDataIsAStringNotACrash) {
    std::string deep(100000, '[');
    std::string out;
    EXPECT_FALSE(tpl::render("{{ a }}", deep, &out));
    EXPECT_TRUE(tpl::render("x", deep, &out));
}

// Hostile templates end with an error, never a hang, a crash or all memory.
TEST(TemplateRender, BoundsOfOneRender) {
    tpl::Limits small;
    // Enough for 100 rounds of 100 (10000 rounds in all), too little for 1000 of 1000. Steps are
    // not just loop rounds: range(1000000) goes over the limit with no loop at all.
    small.max_steps = 1000000;
    // The limit itself is still allowed: 50 rounds of ten characters make 500 bytes and render, 51
    // make 510 and fail.
    small.max_output_bytes = 500;
    // error is looked for inside the message and not compared whole, so the rows needn't give the
    // place.
    struct Bound {
        const char* text;
        const char* error; // "" : renders
    };
    // Several rows grow a value and print nothing, so the limits must also hold for values being
    // built. s doubles from 2 bytes and would be 512 after eight rounds. [a, a] doubles the number
    // of parts each round and would pass a million by the twentieth of its 64 rounds, so copying
    // has to cost steps. The two rows with 300 rounds add one level each round and meet the depth
    // limit of 256 instead. join fails on its separators alone: 299 of two bytes are 598.
    const Bound kBounds[] = {
        {"{% for i in range(100) %}{% for j in range(100) %}{% endfor %}{% endfor %}", ""},
        {"{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}", "more work than 1000000 steps"},
        {"{{ range(1000000) }}", "more work than 1000000 steps"},
        {"{% for i in range(50) %}0123456789{% endfor %}", ""},
        {"{% for i in range(51) %}0123456789{% endfor %}", "text longer than 500 bytes"},
        {R"({% set s = "ab" %}{% for i in range(64) %}{% set s = s + s %}{% endfor %})", "text longer than 500 bytes"},
        {"{% set a = [1] %}{% for i in range(64) %}{% set a = [a, a] %}{% endfor %}", "more work than 1000000 steps"},
        {"{% set a = 1 %}{% for i in range(300) %}{% set a = [a] %}{% endfor %}", "value nested deeper than 256"},
        {"{% set a.b = 1 %}{% for i in range(300) %}{% set a.b = a %}{% endfor %}", "value nested deeper than 256"},
        {R"({{ join(range(300), "xx") }})", "text longer than 500 bytes"},
    };
    for (const Bound& b : kBounds) {
        std::string out, error;
        bool ok = tpl::render(b.text, "{}", &out, &error, small);
        EXPECT_EQ(ok, !*b.error) << b.text << ": " << error;
        // Checks something only in the rows that must fail, since searching for an empty text
        // succeeds in any message.
        EXPECT_NE(error.find(b.error), std::string::npos) << b.text << ": " << error;
    }
    // Nesting deeper than the parser allows, with the default limits.
    const std::string parens = "{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}";
    // Prefix operators nest without any bracket, so they need a depth limit of their own kind. The
    // lambda is called on the spot to build the 100000 of them.
    const std::string nots = "{{ " + [] {
        std::string s;
        for (int i = 0; i < 100000; i++) s += "not ";
        return s;
    }() + "1 }}";
    // None of these blocks is closed. The error must still be the depth, which shows that the
    // parser counts on the way in and stops there, before it could reach the end of the text and
    // miss an endif.
    std::string ifs;
    for (int i = 0; i < 100000; i++) ifs += "{% if 1 %}";
    // ifs is not const while the other two are, and a braced list in a for needs one common type;
    // the cast gives its pointer the type of the others.
    for (const std::string* text : {&parens, &nots, static_cast<const std::string*>(&ifs)}) {
        std::string out, error;
        EXPECT_FALSE(tpl::render(*text, "{}", &out, &error));
        EXPECT_NE(error.find("nested too deep"), std::string::npos) << error;
    }
    // The counterpart of the failures above: 60 brackets are within the limit and must go on
    // rendering.
    std::string ok_depth = "{{ " + std::string(60, '(') + "7" + std::string(60, ')') + " }}", out;
    EXPECT_TRUE(tpl::render(ok_depth, "{}", &out));
    EXPECT_EQ(out, "7");
}

// Templates deep in every way the bounds allow: blocks, brackets and
// prefix operators, values as deep as values may be (printed, compared,
// sorted, searched), and loops inside loops whose loop.parent is copied.
std::vector<std::string> deepTemplates() {
    // The order of the returned list matters, since the tests pick templates by index. The first
    // three and the loops render, and the last one is refused.
    std::string nots, text;
    for (int i = 0; i < 30; i++) nots += "not ";
    // 31 times not in front of v, which is 1, gives false, so each round goes through else into
    // the loop. That makes two blocks a round and 64 in all, the most that may be nested.
    for (int i = 0; i < 32; i++) text += "{% if " + nots + "not v %}{% else %}{% for i in [1] %}";
    // Worked out with v = 1: -v ^ 2 is -1, at([v], 0) is 1, and their sum is 0. An even number of
    // nots leaves that false, so the template prints "false". An odd number here would turn the
    // expected text round.
    text += "{{ " + std::string(30, '(') + nots + "-v ^ 2 + at([v], 0)" + std::string(30, ')') + " }}";
    for (int i = 0; i < 32; i++) text += "{% endfor %}{% endif %}";
    // Takes both limits nearly to their end at once: 64 blocks, and 62 brackets inside the
    // innermost of them.
    std::string ifs;
    for (int i = 0; i < 64; i++) ifs += "{% if 1 %}";
    ifs += "{{ " + std::string(62, '(') + "1" + std::string(62, ')') + " }}";
    for (int i = 0; i < 64; i++) ifs += "{% endif %}";
    // a ends as the number 1 inside 255 lists. Putting it in one more list or object, as sort, in,
    // min and b.c do, reaches the limit of 256 without passing it. With 256 rounds here those
    // steps would fail instead of testing deep values.
    const std::string values = "{% set a = 1 %}{% for i in range(255) %}{% set a = [a] %}{% endfor %}"
                               "{{ a }} {{ a == a }} {{ length(sort([a, 1, a])) }} {{ a in [1, a] }} "
                               "{{ min([a, 2]) }} {% set b.c = a %}{{ b.c == a }}";
    // Printing loop in the innermost of 60 loops writes out its parent, the parent of that one and
    // so on, so the value is nested 59 parents deep.
    std::string loops;
    for (int i = 0; i < 60; i++) loops += "{% for i in [1] %}";
    loops += "{{ loop }}";
    for (int i = 0; i < 60; i++) loops += "{% endfor %}";
    // The last template has 100 brackets, more than an expression may nest, and is the one that
    // must fail on every stack size.
    return {text, ifs, values, loops, "{{ " + std::string(100, '(') + "1" + std::string(100, ')') + " }}"};
}

// The input and the results of one render on another thread. The thread fills it in through a
// pointer, and the starter reads it after joining the thread.
struct StackJob {
    std::string text, out, error;
    bool ok = false;
};

// Runs f on a thread whose stack is of exactly that size (glibc may give a
// thread a stack it keeps from an ended one, up to four times bigger), above
// a page that faults when it overflows.
// ThreadSanitizer's per-thread state lives in the thread's static TLS, which
// glibc places inside a stack the caller gives: it does not fit in a small
// one, and such a thread cannot start there.
#if defined(__SANITIZE_THREAD__)
#define SKIP_EXACT_STACKS() GTEST_SKIP() << "exact small stacks cannot hold ThreadSanitizer's thread state"
#else
// Used as the first statement of a test body. In the other case the macro returns from the
// function it stands in, so inside a helper it would leave the helper and let the test run on;
// here it becomes a statement that does nothing.
#define SKIP_EXACT_STACKS() (void)0
#endif

// A stack below the processor's minimum (128 KiB on arm64) would be refused
// and the thread given the default 8 MiB: it is raised to that minimum.
size_t exactStackBytes(size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    bytes = std::max(bytes, size_t(PTHREAD_STACK_MIN));
    // Rounds up to whole pages, because the guard page and the start of the stack must lie on page
    // borders. With pages of 4096 bytes 65536 stays as it is, and 65537 becomes 69632.
    return (bytes + page - 1) / page * page;
}

// Returns false when the memory, the guard page, the attributes or the thread could not be had,
// and then f has not run. When it returns true, f has finished, so arg may live on the caller's
// stack.
bool runOnExactStack(size_t bytes, void (*f)(void*), void* arg) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    bytes = exactStackBytes(bytes);
    // One page more than the stack needs. Stacks grow downwards here, so the extra page lies at
    // the low end, where an overflow arrives first.
    void* mem = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return false;
    pthread_attr_t attr;
    // The order matters for the cleanup: attr is set up last, so started is true only when there
    // is something for pthread_attr_destroy to undo. If mprotect fails, the attributes are not
    // touched.
    bool started = mprotect(mem, page, PROT_NONE) == 0 && pthread_attr_init(&attr) == 0;
    if (started) {
        // Lives in this function's frame and is handed to the thread by address. That holds
        // because the thread is joined before the function returns.
        std::pair<void (*)(void*), void*> call{f, arg};
        // pthread_create wants a function that returns a pointer, while f returns nothing. The
        // lambda captures nothing, so it converts to a plain function pointer, and f and its
        // argument come in through the pair.
        auto body = [](void* c) -> void* {
            auto* fa = static_cast<std::pair<void (*)(void*), void*>*>(c);
            fa->first(fa->second);
            return nullptr;
        };
        pthread_t t;
        // pthread_attr_setstack takes the lowest address of the stack, here the byte just after
        // the guard page, and a size without that page. The system adds no guard to a stack given
        // by the caller, which is why this function makes its own. Both calls return 0 on success.
        started = pthread_attr_setstack(&attr, static_cast<char*>(mem) + page, bytes) == 0 &&
                  pthread_create(&t, &attr, body, &call) == 0;
        // The thread must have ended before munmap below, since its stack is in that memory.
        if (started) pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
    }
    // Gives back the guard page together with the stack, so the length is the same as in mmap.
    // This runs whether or not the thread was started.
    munmap(mem, bytes + page);
    return started;
}

// Renders on a thread with a stack of the given size.
StackJob renderOnStack(size_t stack, const std::string& text) {
    // ok starts as false, so if the thread can't be started the caller sees a failed render with
    // no error text, next to the failure recorded here.
    StackJob job{text, "", "", false};
    EXPECT_TRUE(runOnExactStack(
        stack, [](void* j) {
            // This job is the thread's own pointer to the outer one. The lambda can't capture, as
            // it has to pass as a plain function pointer. The data is fixed to v = 1, the value
            // that the templates of deepTemplates count on.
            auto* job = static_cast<StackJob*>(j);
            job->ok = tpl::render(job->text, R"({"v":1})", &job->out, &job->error);
        },
        &job));
    return job;
}

// The deepest templates the bounds let through, and the first they refuse,
// render (or fail) on a thread of 1 MiB and on one as small as an HTTP
// worker's (about 100 KiB): a render moves to a stack of its own when the
// caller's is short.
TEST(TemplateRender, DeepestTemplateFitsASmallStack) {
    SKIP_EXACT_STACKS();
    const std::vector<std::string> deep = deepTemplates();
    // A null second member marks a template that must be refused; otherwise it is the output to
    // expect.
    const std::pair<std::string, const char*> kDeep[] = {
        {deep[0], "false"},
        {deep[1], "1"},
        {deep[4], nullptr},
    };
    // Both sizes are requests: exactStackBytes raises the smaller one where the processor's
    // minimum is higher.
    for (size_t stack : {size_t(1) << 20, size_t(64) << 10}) {
        for (const auto& d : kDeep) {
            StackJob job = renderOnStack(stack, d.first);
            EXPECT_EQ(job.ok, d.second != nullptr) << job.error;
            if (d.second) EXPECT_EQ(job.out, d.second);
            else EXPECT_EQ(job.error, "template:1:68: expression nested too deep");
        }
    }
}

// Whatever stack the caller has, a render gives what it gives on a big one:
// the stack checks leave room enough wherever they stop a render, which
// then moves to a big stack, also in a build whose frames are larger.
TEST(TemplateRender, DeepTemplatesRenderTheSameOnStacksOfEverySize) {
    SKIP_EXACT_STACKS();
    // The results on 8 MiB are the reference for all the smaller stacks. They are first checked
    // against known values, since comparing two equally wrong results would prove nothing.
    std::vector<StackJob> wanted;
    for (const std::string& t : deepTemplates()) wanted.push_back(renderOnStack(size_t(8) << 20, t));
    EXPECT_EQ(wanted[0].out, "false");
    EXPECT_EQ(wanted[1].out, "1");
    // The 255 brackets are a printed as it is. After it come a == a, the length of the sorted list
    // of three, a found in a list, the smaller of a and 2 (a number sorts before a list), and the
    // copy in b.c compared with a.
    EXPECT_EQ(wanted[2].out, std::string(255, '[') + "1" + std::string(255, ']') + " true 3 true 2 true")
        << wanted[2].error;
    // Each loop of one item prints the same beginning, so counting that text counts the copied
    // parents. The outermost of the 60 loops has no parent, which leaves 59. The step at++ moves
    // past the start of the last match, so that the search goes on to the next one inside it.
    size_t parents = 0;
    for (size_t at = 0; (at = wanted[3].out.find(R"("parent":{"index":0,"index1":1,"is_first":true,)", at)) !=
                        std::string::npos;
         at++)
        parents++;
    EXPECT_EQ(parents, 59u) << wanted[3].out.substr(0, 200);
    EXPECT_EQ(wanted[4].error, "template:1:68: expression nested too deep");
    // 36 sizes from 40 to 320 KiB. Small steps make the stack run short at a different depth each
    // time, in the parser as well as while rendering, printing or comparing, so a check that
    // leaves too little room in one of these places has a chance to show.
    for (size_t stack = size_t(40) << 10; stack <= size_t(320) << 10; stack += size_t(8) << 10) {
        for (const StackJob& w : wanted) {
            StackJob got = renderOnStack(stack, w.text);
            EXPECT_EQ(got.ok, w.ok) << stack << ": " << got.error;
            EXPECT_EQ(got.error, w.error) << stack;
            EXPECT_TRUE(got.out == w.out) << stack << ": " << got.out.substr(0, 80);
        }
    }
}

// On a stack as short as an HTTP worker's, a usual page renders where it is
// called; only the deepest templates move to a big stack.
TEST(TemplateRender, UsualPagesStayOnAShortStackDeepOnesMove) {
    SKIP_EXACT_STACKS();
    constexpr size_t kWorkerStack = size_t(100) << 10;
    // A page of the usual kind: a loop, a condition, a call, and list and object literals. The
    // last round has i = 39, so x.a.1 is 40, and that ends the output.
    const std::string page = "{% for i in range(40) %}<p>{{ v }} number {{ i }} of {{ length([1, 2]) }}</p>\n"
                             "{% if i > 3 and not (i in [7, 9]) %}{% set x = {\"a\": [i, i + 1]} %}{{ x.a.1 }}"
                             "{% endif %}{% endfor %}";
    // The count runs on through the whole process, so the test compares it before and after a
    // render and doesn't expect a fixed number.
    uint64_t moved = tpl::movedRenders();
    StackJob shallow = renderOnStack(kWorkerStack, page);
    EXPECT_TRUE(shallow.ok) << shallow.error;
    EXPECT_NE(shallow.out.find("<p>1 number 39 of 2</p>\n40"), std::string::npos) << shallow.out;
    // An unchanged count means the render finished on the short stack itself. If usual pages began
    // to move, their output would still be right, and this line would be the one to show it.
    EXPECT_EQ(tpl::movedRenders(), moved);
    // An error is found where the render runs.
    StackJob bad = renderOnStack(kWorkerStack, "{% for i in [1] %}{{ nope }}{% endfor %}");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "template:1:22: variable 'nope' not found");
    // A render that fails for a reason in the template must not be taken for one that ran out of
    // stack and be started again on a big one.
    EXPECT_EQ(tpl::movedRenders(), moved);
    // Whether the deepest templates fit in a worker's stack depends on the
    // processor's frame sizes; in the smallest stack a thread may have
    // (40 KiB, or the processor's minimum) they never do.
    const std::vector<std::string> deep = deepTemplates();
    for (size_t stack : {kWorkerStack, size_t(40) << 10}) {
        // Just the first three templates, as their results are known to be good. The refused one
        // at the end of the list would fail the check of ok below.
        for (size_t i = 0; i < 3; i++) {
            // Read again in each round, because the render on 8 MiB at the end of the loop body
            // comes between two measurements.
            const uint64_t before = tpl::movedRenders();
            StackJob got = renderOnStack(stack, deep[i]);
            if (stack < kWorkerStack) {
                EXPECT_EQ(tpl::movedRenders(), before + 1) << i;
            }
            EXPECT_TRUE(got.ok) << stack << " " << i << ": " << got.error;
            EXPECT_TRUE(got.out == renderOnStack(size_t(8) << 20, deep[i]).out) << stack << " " << i;
        }
    }
}

// Gives each test a folder of its own with the templates in tpl below it. The level above is there
// so that tests can place files outside the templates' folder.
class TemplateFiles : public testing::Test {
protected:
    // Makes the folders in the name as needed, and may be called again with the same name: the
    // tables below rewrite one template for each row.
    void put(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + name).parent_path());
        testutil::writeFile(root + "/" + name, text);
    }
    bool renderTop(const std::string& name, std::string* out, std::string* error, const char* data = kData) {
        return tpl::renderFile(root + "/" + name, data, out, error);
    }
    // Must stay the first member. Members are set up in the order they are declared, and both
    // paths below are taken from dir.
    testutil::TempDir dir;
    std::string top = dir.path();
    std::string root = dir.path() + "/tpl";
};

TEST_F(TemplateFiles, ReadsIncludesAndRenders) {
    put("page.tpl", "<{% include \"parts/head.tpl\" %}|"
                    "{% for g in guests %}{% include \"item.tpl\" %}{% endfor %}|{{ default(who, \"-\") }}>");
    // The include in this file is meant relative to parts, so foot.tpl is parts/foot.tpl. It also
    // sees who, which this file has just set, and so adds "Fworldme".
    put("parts/head.tpl", "{% set who = \"me\" %}H{{ who }}{% include \"foot.tpl\" %}");
    put("parts/foot.tpl", "F{{ name }}{{ who }}");
    put("item.tpl", "({{ loop.index1 }}{{ g }})");
    // A file may include itself as long as a condition ends it. d starts at 0 in kData, each level
    // sets it one higher and prints it, and the level with d = 3 includes nothing more. The files
    // can therefore not be unrolled while they are read.
    put("count.tpl", "{% set d = d + 1 %}{{ d }}{% if d < 3 %}{% include \"count.tpl\" %}{% endif %}");
    put("inside.tpl", "{% include \"parts/../item.tpl\" %}");
    std::string out, error;
    ASSERT_TRUE(renderTop("page.tpl", &out, &error)) << error;
    // What an included file sets stays inside it (and the files it includes).
    EXPECT_EQ(out, "<HmeFworldme|(1Jeff)(2Tom)(3Patrick)|->");
    ASSERT_TRUE(renderTop("count.tpl", &out, &error)) << error;
    EXPECT_EQ(out, "123");
    // No loop runs here, so loop is looked up like any other name and comes from the data. That is
    // how the same item.tpl can be rendered outside a loop.
    ASSERT_TRUE(renderTop("inside.tpl", &out, &error, R"({"g":"x","loop":{"index1":0}})")) << error;
    EXPECT_EQ(out, "(0x)");
}

// An include names a file relative to the including file's folder, wherever
// that leads: above the first template's folder, through links, or a name
// that begins with '/' (still inside the including file's folder).
TEST_F(TemplateFiles, IncludesResolveFromTheIncludingFile) {
    put("x.tpl", "x");
    put("sub/y.tpl", "{% include \"../x.tpl\" %}");
    put("sub/etc/z.tpl", "x");
    // This file lies beside the tpl folder and not in it, and is the target of the rows that lead
    // upwards.
    testutil::writeFile(top + "/secret.tpl", "x");
    // A relative link target counts from the folder of the link, so from tpl it leads to the file
    // above. The next link reaches the same folder by a full path, and the third names a template
    // by its full path.
    ASSERT_EQ(symlink("../secret.tpl", (root + "/link.tpl").c_str()), 0);
    ASSERT_EQ(symlink(top.c_str(), (root + "/up").c_str()), 0);
    ASSERT_EQ(symlink((root + "/x.tpl").c_str(), (root + "/abs.tpl").c_str()), 0);
    struct Inc {
        const char* from; // the including file
        const char* name;
        const char* error; // "" : renders "x"
    };
    // The pair with /etc/z.tpl shows how a leading slash is taken: from sub/t.tpl it is
    // sub/etc/z.tpl, which exists, and from t.tpl it is etc/z.tpl in the root, which doesn't. The
    // row through up runs over a link to a folder and then through sub/y.tpl, whose own "../x.tpl"
    // must still be found from sub. An empty name or a dot means the folder itself, hence "not a
    // regular file".
    const Inc kIncludes[] = {
        {"t.tpl", "x.tpl", ""},
        {"t.tpl", "abs.tpl", ""},
        {"t.tpl", "./x.tpl", ""},
        {"t.tpl", "../secret.tpl", ""},
        {"t.tpl", "../tpl/x.tpl", ""},
        {"t.tpl", "link.tpl", ""},
        {"t.tpl", "up/secret.tpl", ""},
        {"t.tpl", "sub/y.tpl", ""},
        {"sub/t.tpl", "../up/tpl/sub/y.tpl", ""},
        {"sub/t.tpl", "/etc/z.tpl", ""},
        {"t.tpl", "/etc/z.tpl", "no such file"},
        {"t.tpl", "missing.tpl", "no such file"},
        {"t.tpl", "", "not a regular file"},
        {"t.tpl", ".", "not a regular file"},
        {"t.tpl", "sub", "not a regular file"},
    };
    for (const Inc& c : kIncludes) {
        // Writes the including file anew for each row. Its place decides what the name is relative
        // to, so the same name can work from one row and fail from another.
        put(c.from, std::string("{% include \"") + c.name + "\" %}");
        std::string out, error;
        bool ok = renderTop(c.from, &out, &error);
        EXPECT_EQ(ok, !*c.error) << c.from << " " << c.name << ": " << error;
        if (ok) EXPECT_EQ(out, "x") << c.name;
        else EXPECT_EQ(error, root + "/" + c.from + ":1:12: include \"" + c.name + "\": " + c.error);
    }
    // A missing file in a branch not taken is still an error: files are read with the template.
    put("t.tpl", "{% if false %}{% include \"missing.tpl\" %}{% endif %}");
    std::string out, error;
    EXPECT_FALSE(renderTop("t.tpl", &out, &error));
}

// Template inheritance: the example of inja's documentation, a chain of
// three files with super() and super(2), and its errors.
TEST_F(TemplateFiles, ExtendsBlocksAndSuper) {
    put("base.html", "<!DOCTYPE html>\n<html>\n<head>\n  {% block head %}\n"
                     "  <link rel=\"stylesheet\" href=\"style.css\" />\n"
                     "  <title>{% block title %}{% endblock %} - My Webpage</title>\n  {% endblock %}\n</head>\n"
                     "<body>\n  <div id=\"content\">{% block content %}{% endblock %}</div>\n</body>\n</html>\n");
    // The blocks stand in another order than in the base, and title lies inside head there. The
    // child's head calls super(), which prints the base's head, and the title inside that is still
    // taken from the child, hence "Index - My Webpage".
    put("child.html", "{% extends \"base.html\" %}\n{% block title %}Index{% endblock %}\n"
                      "{% block head %}\n  {{ super() }}\n  <style type=\"text/css\">\n"
                      "    .important { color: #336699; }\n  </style>\n{% endblock %}\n"
                      "{% block content %}\n  <h1>Index</h1>\n  <p class=\"important\">\n"
                      "    Welcome to my blog!\n  </p>\n{% endblock %}");
    std::string out, error;
    ASSERT_TRUE(renderTop("child.html", &out, &error)) << error;
    EXPECT_EQ(out, "<!DOCTYPE html>\n<html>\n<head>\n  \n  \n"
                   "  <link rel=\"stylesheet\" href=\"style.css\" />\n  <title>Index - My Webpage</title>\n  \n"
                   "  <style type=\"text/css\">\n    .important { color: #336699; }\n  </style>\n\n</head>\n"
                   "<body>\n  <div id=\"content\">\n  <h1>Index</h1>\n  <p class=\"important\">\n"
                   "    Welcome to my blog!\n  </p>\n</div>\n</body>\n</html>\n");
    // The base alone renders its own blocks.
    ASSERT_TRUE(renderTop("base.html", &out, &error)) << error;
    EXPECT_EQ(out.find("<title> - My Webpage</title>"), out.find("<title>")) << out;

    put("a.tpl", "[{% block x %}a{% endblock %}|{% block y %}y{% block z %}z{% endblock %}{% endblock %}]");
    put("parts/b.tpl", "{% extends \"../a.tpl\" %}{% block x %}b({{ super() }}){% endblock %}"
                       "{% block z %}Z{{ n }}{% endblock %}");
    put("c.tpl", "before{% extends \"parts/b.tpl\" %}after{% block x %}c({{ super() }},{{ super(2) }}){% endblock %}");
    // c.tpl extends parts/b.tpl, which extends a.tpl. For x, super() in c gives b's block, which
    // itself becomes b(a), and super(2) goes past b straight to a, hence c(b(a),a). y comes from
    // a.tpl, but the z inside it comes from b.tpl with n = 3, hence yZ3.
    ASSERT_TRUE(renderTop("c.tpl", &out, &error)) << error;
    // Text before extends stays, after it only blocks count; each block as
    // the lowest file that defines it has it.
    EXPECT_EQ(out, "before[c(b(a),a)|yZ3]");
    // Rendered by itself, the middle file is the lowest of its chain, so what c.tpl defines has no
    // part in it.
    ASSERT_TRUE(renderTop("parts/b.tpl", &out, &error)) << error;
    EXPECT_EQ(out, "[b(a)|yZ3]");
    // An included file's blocks are its own.
    put("inc.tpl", "{% extends \"a.tpl\" %}{% block x %}<{% include \"a.tpl\" %}>{% endblock %}");
    // Inside x this file includes the very file it extends. The included copy prints its own x,
    // the plain a. If it took x from the including file, it would include itself again without
    // end.
    ASSERT_TRUE(renderTop("inc.tpl", &out, &error)) << error;
    EXPECT_EQ(out, "[<[a|yz]>|yz]");

    // error is the start of the message after the root folder, so a row may leave out an end that
    // names another path.
    struct Bad {
        const char* text;
        const char* error;
    };
    // super(n) counts files and not definitions. Three files lie above bad.tpl when it extends
    // c.tpl, so super(4) is one too many. super() in block y fails too, although a.tpl further up
    // defines y. A file that extends itself is stopped by the same limit of 16 as includes.
    const Bad kBad[] = {
        {"{{ super() }}", "bad.tpl:1:4: super() outside a block"},
        {"{% block x %}{{ super() }}{% endblock %}",
         "bad.tpl:1:17: super(1) needs 1 extended file above this block, there are 0"},
        {"{% extends \"c.tpl\" %}{% block x %}{{ super(4) }}{% endblock %}",
         "bad.tpl:1:38: super(4) needs 4 extended files above this block, there are 3"},
        {"{% extends \"c.tpl\" %}{% block y %}{{ super() }}{% endblock %}", "bad.tpl:1:38: no block 'y' in " },
        {"{% block x %}{% endblock %}{% block x %}{% endblock %}", "bad.tpl:1:37: block 'x' defined twice"},
        {"{% block x %}", "bad.tpl:1:1: 'block' without 'endblock'"},
        {"{% endblock %}", "bad.tpl:1:1: 'endblock' without its opening statement"},
        {"{% block %}{% endblock %}", "bad.tpl:1:10: expected a block name"},
        {"{% extends \"nope.tpl\" %}", "bad.tpl:1:12: extends \"nope.tpl\": no such file"},
        {"{% extends \"bad.tpl\" %}", "bad.tpl:1:1: includes nested deeper than 16"},
        {"{{ super(1, 2) }}", "bad.tpl:1:4: super takes 0 or 1 arguments"},
    };
    for (const Bad& b : kBad) {
        put("bad.tpl", b.text);
        EXPECT_FALSE(renderTop("bad.tpl", &out, &error)) << b.text;
        // rfind with position 0 tries the match at the very start, so the comparison with 0 means
        // "begins with".
        EXPECT_EQ(error.rfind(root + "/" + b.error, 0), 0u) << b.text << ": " << error;
    }
    // A template given as text has no file, and so no folder from which the name could be
    // resolved.
    EXPECT_FALSE(tpl::render("{% extends \"a.tpl\" %}", "{}", &out, &error));
    EXPECT_EQ(error, "template:1:12: extends \"a.tpl\": only a template file can extend");
}

TEST_F(TemplateFiles, ErrorsNameTheFileAtFault) {
    put("t.tpl", "a\n{% include \"parts/bad.tpl\" %}");
    put("parts/bad.tpl", "\n\n  {{ nope }}");
    put("parse.tpl", "{% include \"parts/parse.tpl\" %}");
    put("parts/parse.tpl", "{% if %}");
    put("self.tpl", "{% include \"self.tpl\" %}");
    std::string ifs, endifs;
    // Both texts grow in the same round, so each opened block has its end.
    for (int i = 0; i < 40; i++) ifs += "{% if true %}", endifs += "{% endif %}";
    put("deep.tpl", ifs + "{% include \"deeper.tpl\" %}" + endifs);
    put("deeper.tpl", ifs + "x" + endifs);
    std::string out, error;
    EXPECT_FALSE(renderTop("t.tpl", &out, &error));
    EXPECT_EQ(error, root + "/parts/bad.tpl:3:6: variable 'nope' not found");
    EXPECT_FALSE(renderTop("parse.tpl", &out, &error));
    EXPECT_EQ(error, root + "/parts/parse.tpl:1:7: expected an expression");
    EXPECT_FALSE(renderTop("self.tpl", &out, &error));
    // Column 1 is the start of the include tag and not the file name at column 12: nothing is
    // wrong with the name, it is the nesting that fails.
    EXPECT_EQ(error, root + "/self.tpl:1:1: includes nested deeper than 16");
    // Each file nests 40 blocks, within bounds; together they are too deep.
    EXPECT_FALSE(renderTop("deep.tpl", &out, &error));
    // Each "{% if true %}" has 13 characters, so column 300 starts the 24th in deeper.tpl. 40
    // blocks outside, the include and 24 blocks inside make 65, one more than allowed. The error
    // names the inner file, where the limit is passed.
    EXPECT_EQ(error, root + "/deeper.tpl:1:300: blocks nested deeper than 64, includes counted");
    EXPECT_TRUE(renderTop("deeper.tpl", &out, &error)) << error;
    EXPECT_FALSE(renderTop("missing.tpl", &out, &error));
    EXPECT_EQ(error, root + "/missing.tpl: no template file");
    EXPECT_FALSE(tpl::renderFile(top + "/nofolder/x.tpl", "{}", &out, &error));
    EXPECT_EQ(error, top + "/nofolder/x.tpl: no template file");
    EXPECT_FALSE(renderTop("parts", &out, &error));
    EXPECT_EQ(error, root + "/parts: not a regular file");
    // A pipe is refused at once rather than waited on.
    ASSERT_EQ(mkfifo((root + "/pipe.tpl").c_str(), 0600), 0);
    testutil::within(30000, "rendering a pipe", [&] { EXPECT_FALSE(renderTop("pipe.tpl", &out, &error)); });
    EXPECT_EQ(error, root + "/pipe.tpl: not a regular file");
}

TEST_F(TemplateFiles, RelativeNamesFromTheWorkingFolder) {
    put("t.tpl", "{% include \"u.tpl\" %}");
    put("u.tpl", "hello {{ name }}");
    char old[4096];
    // The working folder belongs to the whole process, so it is remembered here and put back
    // before the results are checked. A failing check would otherwise leave later tests in a
    // folder of this one.
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    std::string out, error;
    // The name has no folder part at all, so u.tpl must be looked for beside it in the working
    // folder.
    bool ok = tpl::renderFile("t.tpl", R"({"name":"world"})", &out, &error);
    ASSERT_EQ(chdir(old), 0);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(out, "hello world");
}

TEST(TemplateRender, ErrorLinesAreBounded) {
    testing::internal::CaptureStderr();
    // The message holds a line break on purpose. It has to come out as a blank, so that each
    // logged error takes one line and counting line breaks below counts errors.
    for (int i = 0; i < 40; i++) tpl::logError("renderTemplate", "t.tpl:1:4: variable 'x'\nnot found");
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = size_t(std::count(err.begin(), err.end(), '\n'));
    // Of 40 errors in a quick row at least 20 must be written and some must be held back. The
    // exact number is left open, so the limit can change between these two without touching the
    // test.
    EXPECT_GE(lines, 20u);
    EXPECT_LT(lines, 40u);
    EXPECT_EQ(err.rfind("renderTemplate: t.tpl:1:4: variable 'x' not found\n", 0), 0u) << err;
}

} // namespace
