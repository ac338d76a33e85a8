// A yes/no question at the terminal whose empty answer takes the default: the whole answer is
// matched, ignoring case, against "y|yes" and "n|no", and any other answer asks the short
// question again.
#pragma once

#include <string>

namespace kestrovia
{
class Terminal;

namespace cmd
{
// The prompter's PromptException leaves when the input ends.
bool ask_yes_no(Terminal* term, const std::string& question, const std::string& again,
                bool default_answer);
} // namespace cmd
} // namespace kestrovia
