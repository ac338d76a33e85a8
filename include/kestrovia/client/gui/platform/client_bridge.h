// The GUI's side of the native client library: loading it once, binding its exports on first
// use, copying and handing back every string it returns, and the typed operations the rest of
// the GUI calls. All calls are synchronous and made from the GUI thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrovia::gui
{
// The library could not be loaded; every operation fails with this same error.
class BridgeLoadError : public std::runtime_error
{
public:
    explicit BridgeLoadError(const std::string& reason);
};

// The library answered nothing usable ("Couldn't retrieve data through FFI").
class BridgeDataError : public std::runtime_error
{
public:
    BridgeDataError();
};

// A bad argument: `name` is the argument's name, `value` what was passed.
class BridgeArgumentError : public std::invalid_argument
{
public:
    BridgeArgumentError(std::string name, std::string value, const std::string& message);
    const std::string name;
    const std::string value;
};

struct ServerAddress
{
    enum class Kind
    {
        unix_socket,
        tcp
    };
    Kind kind;
    // The socket's path, or the host.
    std::string host_or_path;
    int port = 0;

    // The address in gRPC's target syntax.
    std::string grpc_target() const;
    // Throws BridgeDataError for a text that is neither "unix:<path>" nor "<host>:<port>".
    static ServerAddress parse(const std::string& text);
};

struct KeyCertificatePair
{
    QByteArray certificate;
    QByteArray key;
};

class ClientBridge
{
public:
    // Loads the library at `library` (a file name is searched for as the system searches for
    // libraries, after the program's own folder). A failure is recorded, never retried.
    explicit ClientBridge(const QString& library);
    ~ClientBridge();
    ClientBridge(const ClientBridge&) = delete;
    ClientBridge& operator=(const ClientBridge&) = delete;

    // The bridge of the process, over the platform's library, loaded on first use.
    static ClientBridge& instance();

    bool is_ffi_available() const noexcept;
    const std::optional<std::string>& ffi_load_error() const noexcept;

    ServerAddress get_server_address();
    KeyCertificatePair get_cert_pair();
    QByteArray get_root_cert();
    // A name that is not among `names_in_use`.
    QString generate_petname(const QStringList& names_in_use);
    QString kestrovia_version();
    QString get_setting(const QString& key);
    void set_setting(const QString& key, const QString& value);
    QString settings_file();
    QString human_readable_memory(std::int64_t bytes);
    std::optional<std::int64_t> memory_in_bytes(const QString& text);
    QString default_mount_target(const QString& host_path);
    std::int32_t uid();
    std::int32_t gid();
    std::int32_t default_id();

private:
    // The export `name`, bound on first use; throws the load error when the library is missing,
    // and a std::runtime_error naming the export when it lacks one.
    void* bound(const char* name);
    template <typename F>
    F* function(const char* name)
    {
        return reinterpret_cast<F*>(bound(name));
    }
    // Copies the text and always hands the pointer back; null throws BridgeDataError.
    std::string take_string(char* text);
    // Hands back a text that the caller does not read; null is fine.
    void discard(char* text);

    void* handle = nullptr;
    std::optional<std::string> load_error;
    std::map<std::string, void*> bindings;
};
} // namespace kestrovia::gui
