/*
 * Runs registry scripts through Register and Unregister on key trees and compares what is left, as
 * the sorted text lines that Dump makes of a tree. Two tests walk tables of scripts, one paired
 * with expected listings and one with expected error lines. The other two first seed a tree with
 * stale or foreign entries, so that what a script removes can be told from what it must leave.
 * Trees are local to a case or test, so no state passes between them, but within the unregister
 * test the order of seeding, registering and unregistering matters.
 */
#include "shell/registry_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/registry_dump.h"

namespace rs = ovt::shell::registry_script;
namespace reg = ovt::platform::registry;
using Lines = std::vector<std::string>;
using ovt::testing::Dump;

namespace {

// The expected lines may be listed in any order, since the loop sorts a copy of them before
// comparing.
struct WriteCase {
    const char* what;
    std::string script;
    rs::Replacements replacements;
    Lines expected;
};

// Register must succeed for each row. In the placeholder row DoubleQuotes turns the quote of
// /opt/it's/lib.so into two, which the script reader folds back into one, and '100%%' is stored as
// 100%. The script value '''' is a single quote.
TEST(RegistryScriptTest, WritesWhatTheScriptSays) {
    const WriteCase cases[] = {
        {"bare and quoted names, values and nesting",
         R"(HKCR
{
    Orvanta.Thing.1 = s 'Thing Class'
    {
        CLSID = s '{692472F4-B42E-4811-B87F-FD0748687E62}'
    }
    NoRemove CLSID
    {
        ForceRemove {692472F4-B42E-4811-B87F-FD0748687E62} = s 'Thing Class'
        {
            InprocServer32 = s '/lib/thing.so'
            {
                val ThreadingModel = s 'Apartment'
            }
            'Programmable'
        }
    }
})",
         {},
         {"CLSID", "CLSID\\{692472F4-B42E-4811-B87F-FD0748687E62} = Thing Class",
          "CLSID\\{692472F4-B42E-4811-B87F-FD0748687E62}\\InprocServer32 = /lib/thing.so",
          ("CLSID\\{692472F4-B42E-4811-B87F-FD0748687E62}\\InprocServer32 [ThreadingModel] = "
           "Apartment"),
          "CLSID\\{692472F4-B42E-4811-B87F-FD0748687E62}\\Programmable",
          "Orvanta.Thing.1 = Thing Class",
          "Orvanta.Thing.1\\CLSID = {692472F4-B42E-4811-B87F-FD0748687E62}"}},
        {"doubled quotes and names that need quoting",
         "HKCR { 'It''s = {here}' = s 'a ''quoted'' text' { val 'Two words' = s '''' "
         "'ForceRemove' 'val' } }",
         {},
         {"It's = {here} = a 'quoted' text", "It's = {here} [Two words] = '",
          "It's = {here}\\ForceRemove", "It's = {here}\\val"}},
        {"keywords in any case, tight spacing, several blocks",
         "hkcr { noremove K=s 'v'{ VAL x=S 'y'} }\nHKEY_CLASSES_ROOT\n{\n  Other\n}\n",
         {},
         {"K = v", "K [x] = y", "Other"}},
        {"placeholders, %% and a replacement with quotes doubled",
         "HKCR { %NAME% = s '%MODULE%, 101' { val Ratio = s '100%%' Empty%NONE% } }",
         {{"NAME", "Key"}, {"MODULE", rs::DoubleQuotes("/opt/it's/lib.so")}, {"NONE", ""}},
         {"Key = /opt/it's/lib.so, 101", "Key [Ratio] = 100%", "Key\\Empty"}},
        {"UTF-8 names and values",
         "HKCR { 'Caf\xC3\xA9' = s '\xE6\x97\xA5' }",
         {},
         {"Caf\xC3\xA9 = \xE6\x97\xA5"}},
        {"an empty script", "  \n", {}, {}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        reg::KeyTree tree;
        rs::ScriptResult result = rs::Register(c.script, c.replacements, tree);
        ASSERT_TRUE(result.ok()) << result.message;
        // Copied because the table is const. Sorting matches Dump, which orders by character: "K =
        // v" comes before "K [x] = y" because '=' sorts before '['.
        Lines expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Dump(tree), expected);
    }
}

struct ErrorCase {
    std::string script;
    int line;
};

// Several scripts name a valid key Good before the error, so an empty tree afterwards shows that
// nothing is written until the whole script has been read.
TEST(RegistryScriptTest, MalformedScriptsReportTheirLineAndWriteNothing) {
    std::string deep = "HKCR\n{\n";
    // The n-th "K {" stands on line n + 2, after HKCR and its brace. The error is expected at
    // number kMaxNesting, so the root block counts as one level.
    for (int i = 0; i < 100000; ++i) deep += "K {\n";
    const ErrorCase cases[] = {
        {"HKLM { K }", 1},
        {"HKCR\nK", 2},
        {"HKCR\n{\n  Good\n  Bad = s 'unterminated\n}\n", 4},
        {"HKCR\n{\n  Good\n  Open\n  {\n", 6},  // missing }
        {"HKCR {\n Good\n K = d '1'\n}", 3},
        {"HKCR {\n K = 'x'\n}", 2},
        {"HKCR {\n K = s x\n}", 2},
        {"HKCR {\n K = s\n}", 3},
        {"HKCR {\n NoRemove ForceRemove K\n}", 2},
        {"HKCR {\n Delete\n}", 3},
        {"HKCR {\n val = s 'x'\n}", 2},
        {"HKCR {\n val V s 'x'\n}", 2},
        {"HKCR {\n '' = s 'x'\n}", 2},
        {"HKCR {\n 'a\\b'\n}", 2},
        {"HKCR {\n { }\n}", 2},
        {"HKCR {\n K }\n}", 3},
        {"HKCR {\n K\x01 \n}", 2},
        {"HKCR {\n %UNKNOWN%\n}", 2},
        {"HKCR {\n '50%'\n}", 2},
        {"HKCR {\n '" + std::string(256, 'n') + "'\n}", 2},
        {"HKCR {\n K = s '" + std::string(rs::kMaxTokenLength + 1, 'v') + "'\n}", 2},
        {deep, 2 + rs::kMaxNesting},
    };
    for (const ErrorCase& c : cases) {
        // Cuts the trace to 60 characters, as the nested script runs to 100000 lines.
        SCOPED_TRACE(c.script.substr(0, 60));
        reg::KeyTree tree;
        rs::ScriptResult result = rs::Register(c.script, {}, tree);
        EXPECT_EQ(result.hr, rs::kSyntaxError);
        EXPECT_EQ(result.line, c.line) << result.message;
        // rfind with position 0 is a starts-with test: it gives 0 only if the message begins with
        // that prefix.
        EXPECT_EQ(result.message.rfind("line " + std::to_string(c.line) + ": ", 0), 0u);
        EXPECT_TRUE(tree.Empty());
        EXPECT_EQ(rs::Unregister(c.script, {}, tree).hr, rs::kSyntaxError);
    }
}

// Forced loses its old subkeys and values before it is written, while Plain, without the keyword,
// keeps Stale. Delete removes Gone with its subkey, and the block under it creates nothing.
TEST(RegistryScriptTest, ForceRemoveAndDeleteClearStaleEntries) {
    const std::string script = R"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove Forced = s 'new'
        {
            InprocServer32 = s 'lib'
        }
        Plain = s 'new'
        {
            InprocServer32 = s 'lib'
        }
        Delete Gone
        {
            Ignored
        }
    }
})";
    reg::KeyTree tree;
    // CreateKey also makes the missing parents, so one deep path seeds a whole branch.
    for (auto key : {u"CLSID\\Forced\\Stale\\Deep", u"CLSID\\Forced\\InprocServer32",
                     u"CLSID\\Plain\\Stale", u"CLSID\\Gone\\Sub", u"CLSID\\Sibling"})
        ASSERT_EQ(tree.CreateKey(key), S_OK);
    ASSERT_EQ(tree.SetValue(u"CLSID\\Forced", u"Old", u"old"), S_OK);
    ASSERT_EQ(tree.SetValue(u"CLSID\\Forced\\InprocServer32", u"ThreadingModel", u"old"), S_OK);

    rs::ScriptResult result = rs::Register(script, {}, tree);
    ASSERT_TRUE(result.ok()) << result.message;
    // This list is not sorted first, so it must be written in Dump's order.
    EXPECT_EQ(Dump(tree),
              (Lines{"CLSID", "CLSID\\Forced = new", "CLSID\\Forced\\InprocServer32 = lib",
                     "CLSID\\Plain = new", "CLSID\\Plain\\InprocServer32 = lib",
                     "CLSID\\Plain\\Stale", "CLSID\\Sibling"}));
}

// Kept survives with its default value and foreign entries, but loses the value Mine and the key
// Sub that the script names. CLSID stays while {X} beneath it goes.
TEST(RegistryScriptTest, UnregisterRemovesNamedKeysAndKeepsNoRemove) {
    const std::string script = R"(HKCR
{
    Orvanta.Thing = s 'Thing'
    {
        CLSID = s '{X}'
    }
    NoRemove CLSID
    {
        ForceRemove {X} = s 'Thing'
        {
            InprocServer32 = s 'lib'
        }
    }
    NoRemove Kept = s 'kept'
    {
        val Mine = s 'x'
        Sub
    }
})";
    reg::KeyTree tree;
    ASSERT_EQ(tree.CreateKey(u"CLSID\\{Other}"), S_OK);
    // Shares just a name prefix with Orvanta.Thing, so it must survive that key's removal.
    ASSERT_EQ(tree.CreateKey(u"Orvanta.Thing.Other"), S_OK);
    ASSERT_EQ(tree.CreateKey(u"Kept\\Foreign"), S_OK);
    ASSERT_EQ(tree.SetValue(u"Kept", u"Foreign", u"f"), S_OK);
    ASSERT_TRUE(rs::Register(script, {}, tree).ok());
    ASSERT_EQ(tree.CreateKey(u"Orvanta.Thing\\Extra"), S_OK);  // removed with its key

    rs::ScriptResult result = rs::Unregister(script, {}, tree);
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(Dump(tree), (Lines{"CLSID", "CLSID\\{Other}", "Kept = kept", "Kept [Foreign] = f",
                                 "Kept\\Foreign", "Orvanta.Thing.Other"}));

    // Unregistering what is not there is not an error.
    reg::KeyTree empty;
    EXPECT_TRUE(rs::Unregister(script, {}, empty).ok());
    EXPECT_TRUE(empty.Empty());
}

}  // namespace
