/*
 * Checks the escaping of single words and the joining of words into a command line. Some results
 * are compared as exact text; a wider set of awkward words is sent through a real shell, which
 * must print each one back unchanged.
 */
#include <kestrovia/utils/shell_escape.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace kestrovia::utils;

TEST(ShellEscape, QuotesWhatTheShellWouldInterpret)
{
    // Without the quotes an empty word would vanish from the command line instead of being an
    // empty argument.
    EXPECT_EQ(shell_escape(""), "''");
    EXPECT_EQ(shell_escape("a b"), "a\\ b");
    EXPECT_EQ(shell_escape("it's"), "it\\'s");
    // A backslash before a newline is a line continuation, which the shell removes, so a newline
    // has to be quoted instead.
    EXPECT_EQ(shell_escape("\n"), "\"\n\"");
    EXPECT_EQ(shell_escape("/home/orlena/a-b_c.d:e=f@g%h+i"), "/home/orlena/a-b_c.d:e=f@g%h+i");
    EXPECT_EQ(shell_escape("$HOME"), "\\$HOME");
}

// What matters is what a real shell makes of the word: each hostile text comes back unchanged.
TEST(ShellEscape, ShellReadsEachEscapedWordLiterally)
{
    const std::string hostile[] = {
        "a b",   "it's",        "\"quoted\"", "$(touch /tmp/x)", "`id`",      "*",   "~", "a;b",
        "a|b&c", "line\nbreak", "\n",         "back\\slash",     "tab\there", "é ü", "",  "-n",
        "!x",    "#c",          "{a,b}",      "$'\\x41'",        "a\rb",
    };
    for (const auto& text : hostile)
    {
        // popen hands the line to /bin/sh -c byte for byte (the escaped word need not be UTF-8).
        const auto command = "printf %s " + shell_escape(text);
        // The deleter closes the pipe if the fatal assertion or an exception leaves the loop body
        // early.
        std::unique_ptr<FILE, int (*)(FILE*)> shell{popen(command.c_str(), "r"), pclose};
        ASSERT_TRUE(shell);
        std::string output;
        char buffer[256];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, shell.get())) > 0;)
            output.append(buffer, n);
        // Releasing first hands the pipe to this explicit pclose, whose result is the shell's exit
        // status; otherwise the deleter would close it a second time.
        EXPECT_EQ(pclose(shell.release()), 0) << text;
        EXPECT_EQ(output, text) << text;
    }
}

TEST(ShellEscape, JoinsCommandLines)
{
    EXPECT_EQ(join_command_line({}, true), "");
    EXPECT_EQ(join_command_line({}, false), "");
    // With false the words are joined by spaces as they are, so the border between "a b" and its
    // neighbours is lost.
    EXPECT_EQ(join_command_line({"echo", "a b", "$x"}, false), "echo a b $x");
    EXPECT_EQ(join_command_line({"echo", "a b", "$x"}, true), "echo a\\ b \\$x");
    EXPECT_EQ(join_command_line({"", ""}, true), "'' ''");
}
