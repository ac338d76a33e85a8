#include <kestrovia/client/common/prompter.h>
#include <kestrovia/client/common/terminal.h>

#include <fmt/format.h>

#include <regex>

namespace kestrovia
{
std::string read_answer_line(std::istream& input)
{
    std::string line;
    std::getline(input, line);
    if (!input.good())
        throw PromptException{"Failed to read value"};
    return line;
}

std::string PlainPrompter::prompt(const std::string& text)
{
    term->cout() << text << ": " << std::flush;
    return read_answer_line(term->cin());
}

PassphrasePrompter::ScopedEcholessInput::ScopedEcholessInput(Terminal* term) : term{term}
{
    term->set_input_echo(false);
}

PassphrasePrompter::ScopedEcholessInput::~ScopedEcholessInput()
{
    term->set_input_echo(true);
}

std::string PassphrasePrompter::prompt(const std::string& text)
{
    ScopedEcholessInput echoless{term};
    auto answer = PlainPrompter::prompt(text);
    term->cout() << "\n";
    return answer;
}

std::string NewPassphrasePrompter::prompt(const std::string& text)
{
    auto passphrase = PassphrasePrompter::prompt("Please enter passphrase");
    if (PassphrasePrompter::prompt(text) != passphrase)
        throw PromptException{"Passphrases do not match"};
    return passphrase;
}

bool prompt_for_bridging(Terminal* term, const std::vector<std::string>& nets_need_bridging)
{
    static const std::regex yes{"y|yes", std::regex::icase | std::regex::optimize};
    static const std::regex no{"n|no", std::regex::icase | std::regex::optimize};

    if (!term->is_live())
        return false;

    auto& cout = term->cout();
    if (nets_need_bridging.size() == 1)
        cout << fmt::format("Kestrovia needs to create a {} to connect to {}.\nThis will "
                            "temporarily disrupt connectivity on that interface.\n\nDo you want "
                            "to continue (yes/no)? ",
                            "switch", nets_need_bridging.front());
    else
        cout << fmt::format("Kestrovia needs to create {} to connect to {}.\nThis will "
                            "temporarily disrupt connectivity on those interfaces.\n\nDo you "
                            "want to continue (yes/no)? ",
                            "switches", fmt::join(nets_need_bridging, ", "));
    cout << std::flush;

    auto& cin = term->cin();
    std::string answer;
    // Nobody will answer once the input has ended: no switch is made then.
    if (!std::getline(cin, answer))
        return false;
    while (true)
    {
        if (std::regex_match(answer, yes))
            return true;
        if (std::regex_match(answer, no))
            return false;
        cout << "Please answer yes/no: " << std::flush;
        if (!std::getline(cin, answer))
            return false;
    }
}
} // namespace kestrovia
