// Questions to the person at the terminal: a plain answer, a passphrase typed without echo, a
// new passphrase typed twice, and the confirmation before bridged networks are set up.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovia
{
class Terminal;

class PromptException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One line without its line feed; throws PromptException "Failed to read value" unless the
// stream is still good afterwards (so input that ends, even after a last unterminated line, is a
// failure).
std::string read_answer_line(std::istream& input);

class Prompter : private DisabledCopyMove
{
public:
    virtual ~Prompter() = default;
    virtual std::string prompt(const std::string& text) = 0;
};

class BasePrompter : public Prompter
{
public:
    // The terminal must outlive the prompter.
    explicit BasePrompter(Terminal* term) : term{term} {}

protected:
    Terminal* term;
};

class PlainPrompter : public BasePrompter
{
public:
    using BasePrompter::BasePrompter;

    // Writes "<text>: " and reads the answer line.
    std::string prompt(const std::string& text) override;
};

class PassphrasePrompter : public PlainPrompter
{
public:
    using PlainPrompter::PlainPrompter;

    // The answer is typed without echo; echo is on again afterwards, also when reading fails.
    std::string prompt(const std::string& text) override;

    // Echo off while it lives, on when it ends.
    class ScopedEcholessInput
    {
    public:
        explicit ScopedEcholessInput(Terminal* term);
        virtual ~ScopedEcholessInput();
        ScopedEcholessInput(const ScopedEcholessInput&) = delete;
        ScopedEcholessInput& operator=(const ScopedEcholessInput&) = delete;

    private:
        Terminal* term;
    };
};

class NewPassphrasePrompter : public PassphrasePrompter
{
public:
    using PassphrasePrompter::PassphrasePrompter;

    // Asks "Please enter passphrase", then `text`; throws PromptException "Passphrases do not
    // match" when the answers differ.
    std::string prompt(const std::string& text) override;
};

// Whether the user lets switches be created for the named host networks. False without asking
// when nobody can answer, and false when the input ends before a yes or no.
bool prompt_for_bridging(Terminal* term, const std::vector<std::string>& nets_need_bridging);
} // namespace kestrovia
