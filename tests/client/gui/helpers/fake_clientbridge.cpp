// A client library for the GUI's tests: every export answers what the test configured, and the
// library counts the strings it handed out and got back, so that a test sees every ownership
// slip of the GUI's side.
#include <kestrovia/client/gui/clientbridge/clientbridge.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{
std::map<std::string, std::string> configuration;
std::set<char*> live;
std::vector<std::string> petnames;
std::size_t next_petname = 0;
int freed_unknown = 0;

char* hand_out(const std::string& text)
{
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    live.insert(copy);
    return copy;
}

// The configured text, or null when the key is set to "<null>" or not set at all.
char* configured(const std::string& key)
{
    const auto found = configuration.find(key);
    if (found == configuration.end() || found->second == "<null>")
        return nullptr;
    return hand_out(found->second);
}

int configured_code(const std::string& key)
{
    const auto found = configuration.find(key);
    return found == configuration.end() ? 0 : std::stoi(found->second);
}
} // namespace

extern "C"
{
    __attribute__((visibility("default"))) void fake_bridge_reset()
    {
        configuration.clear();
        petnames.clear();
        next_petname = 0;
        freed_unknown = 0;
    }
    __attribute__((visibility("default"))) void fake_bridge_set(const char* key, const char* value)
    {
        configuration[key] = value;
    }
    // Names that generate_petname answers in turn (the last one for ever after).
    __attribute__((visibility("default"))) void fake_bridge_add_petname(const char* name)
    {
        petnames.emplace_back(name);
    }
    __attribute__((visibility("default"))) int fake_bridge_petname_calls()
    {
        return static_cast<int>(next_petname);
    }
    // Strings handed out and not yet given back.
    __attribute__((visibility("default"))) int fake_bridge_live_strings()
    {
        return static_cast<int>(live.size());
    }
    // free_ffi_string calls with a pointer the library never handed out.
    __attribute__((visibility("default"))) int fake_bridge_foreign_frees()
    {
        return freed_unknown;
    }

    char* get_server_address()
    {
        return configured("address");
    }
    KeyCertificatePair get_cert_pair()
    {
        return {configured("cert"), configured("key")};
    }
    char* get_root_cert()
    {
        return configured("root");
    }
    void free_ffi_string(char* text)
    {
        if (!text)
            return;
        if (live.erase(text) == 0)
        {
            ++freed_unknown;
            return;
        }
        std::free(text);
    }
    char* generate_petname()
    {
        if (petnames.empty())
            return nullptr;
        const auto& name = petnames[std::min(next_petname, petnames.size() - 1)];
        ++next_petname;
        return hand_out(name);
    }
    const char* kestrovia_version()
    {
        return "1.2.3-fake";
    }
    std::int32_t get_setting(const char* key, char** output)
    {
        const auto code = configured_code("get_code");
        *output = configured(code == 0 ? std::string{"setting:"} + key : "get_output");
        return code;
    }
    std::int32_t set_setting(const char* key, const char* value, char** output)
    {
        configuration[std::string{"stored:"} + key] = value;
        *output = configured("set_output");
        return configured_code("set_code");
    }
    char* settings_file()
    {
        return configured("settings_file");
    }
    char* human_readable_memory(std::int64_t bytes)
    {
        return hand_out(std::to_string(bytes) + "B");
    }
    std::int64_t memory_in_bytes(const char* value)
    {
        // A byte count written "<digits>B" (as the daemon's size settings are) reads as that
        // count; any other text as its length.
        const std::string text{value};
        if (text.size() > 1 && text.back() == 'B' &&
            text.find_first_not_of("0123456789") == text.size() - 1)
            return std::stoll(text.substr(0, text.size() - 1));
        return std::strcmp(value, "bad") == 0 ? -1 : static_cast<std::int64_t>(std::strlen(value));
    }
    char* default_mount_target(const char* source)
    {
        return hand_out(std::string{"/home/orlena/"} + source);
    }
    std::int32_t uid()
    {
        return 1000;
    }
    std::int32_t gid()
    {
        return 1001;
    }
    std::int32_t default_id()
    {
        return -1;
    }
}
