#include "yes_no_question.h"

#include <kestrovia/client/common/prompter.h>

#include <regex>

namespace kestrovia
{
bool cmd::ask_yes_no(Terminal* term, const std::string& question, const std::string& again,
                     bool default_answer)
{
    static const std::regex yes{"y|yes", std::regex::icase | std::regex::optimize};
    static const std::regex no{"n|no", std::regex::icase | std::regex::optimize};

    PlainPrompter prompter{term};
    for (auto answer = prompter.prompt(question);; answer = prompter.prompt(again))
    {
        if (answer.empty())
            return default_answer;
        if (std::regex_match(answer, yes))
            return true;
        if (std::regex_match(answer, no))
            return false;
    }
}
} // namespace kestrovia
