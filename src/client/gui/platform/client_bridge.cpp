#include <kestrovia/client/gui/clientbridge/clientbridge.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/platform/kv_platform.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <fmt/format.h>

#include <dlfcn.h>
#include <regex>
#include <utility>

namespace kestrovia::gui
{
namespace
{
constexpr auto retrieve_failed = "Couldn't retrieve data through FFI";

// The program's own folder first (where the build and the installation put the library), then
// the system's search.
void* open_library(const QString& library, std::string& error)
{
    auto candidates = QStringList{};
    if (!library.contains(QLatin1Char('/')) && QCoreApplication::instance())
        candidates << QCoreApplication::applicationDirPath() + QLatin1Char('/') + library;
    candidates << library;

    for (const auto& candidate : candidates)
    {
        if (candidate != library && !QFileInfo::exists(candidate))
            continue;
        if (auto* handle =
                ::dlopen(QFile::encodeName(candidate).constData(), RTLD_NOW | RTLD_LOCAL))
            return handle;
        const auto* reason = ::dlerror();
        error = reason ? reason : "unknown error";
    }
    return nullptr;
}

// Holds the UTF-8 copies of a call's texts and its out-slot until the call returns.
class OutSlot
{
public:
    char** get() noexcept { return &text; }
    char* release() noexcept { return std::exchange(text, nullptr); }

private:
    char* text = nullptr;
};
} // namespace

BridgeLoadError::BridgeLoadError(const std::string& reason)
    : std::runtime_error{"Failed to load libclientbridge library: " + reason}
{
}

BridgeDataError::BridgeDataError() : std::runtime_error{retrieve_failed} {}

BridgeArgumentError::BridgeArgumentError(std::string name, std::string value,
                                         const std::string& message)
    : std::invalid_argument{fmt::format("Invalid argument ({}): {}: \"{}\"", name, message, value)},
      name{std::move(name)}, value{std::move(value)}
{
}

std::string ServerAddress::grpc_target() const
{
    if (kind == Kind::unix_socket)
        return "unix:" + host_or_path;
    return fmt::format("{}:{}", host_or_path, port);
}

ServerAddress ServerAddress::parse(const std::string& text)
{
    if (const auto unix_at = text.find("unix:");
        unix_at != std::string::npos && unix_at + 5 < text.size())
        return {Kind::unix_socket, text.substr(unix_at + 5), 0};

    static const std::regex host_port{R"(^(.+):(\d+)$)"};
    std::smatch match;
    if (!std::regex_match(text, match, host_port))
        throw BridgeDataError{};
    try
    {
        const auto port = std::stoi(match[2].str());
        if (port > 65535)
            throw BridgeDataError{};
        return {Kind::tcp, match[1].str(), port};
    }
    catch (const std::out_of_range&)
    {
        throw BridgeDataError{};
    }
}

ClientBridge::ClientBridge(const QString& library)
{
    std::string error;
    handle = open_library(library, error);
    if (!handle)
        load_error = BridgeLoadError{error}.what();
}

// The library stays loaded: threads it started and strings it handed out may outlive us.
ClientBridge::~ClientBridge() = default;

ClientBridge& ClientBridge::instance()
{
    static ClientBridge bridge{KvPlatform::instance().ffi_library_name()};
    return bridge;
}

bool ClientBridge::is_ffi_available() const noexcept
{
    return handle != nullptr;
}

const std::optional<std::string>& ClientBridge::ffi_load_error() const noexcept
{
    return load_error;
}

void* ClientBridge::bound(const char* name)
{
    if (!handle)
        throw std::runtime_error{*load_error};
    if (const auto found = bindings.find(name); found != bindings.end())
        return found->second;

    ::dlerror();
    auto* symbol = ::dlsym(handle, name);
    if (!symbol)
    {
        const auto* reason = ::dlerror();
        throw std::runtime_error{
            fmt::format("Failed to lookup symbol '{}': {}", name, reason ? reason : "not found")};
    }
    bindings.emplace(name, symbol);
    return symbol;
}

std::string ClientBridge::take_string(char* text)
{
    if (!text)
        throw BridgeDataError{};
    std::string copy{text};
    function<void(char*)>("free_ffi_string")(text);
    return copy;
}

ServerAddress ClientBridge::get_server_address()
{
    return ServerAddress::parse(take_string(function<char*()>("get_server_address")()));
}

KeyCertificatePair ClientBridge::get_cert_pair()
{
    const auto pair = function<::KeyCertificatePair()>("get_cert_pair")();
    // Both strings are ours to hand back, whichever fails first.
    std::optional<std::string> certificate, key;
    std::exception_ptr failure;
    try
    {
        certificate = take_string(pair.pem_cert);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    try
    {
        key = take_string(pair.pem_priv_key);
    }
    catch (...)
    {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
    return {QByteArray::fromStdString(*certificate), QByteArray::fromStdString(*key)};
}

QByteArray ClientBridge::get_root_cert()
{
    return QByteArray::fromStdString(take_string(function<char*()>("get_root_cert")()));
}

QString ClientBridge::generate_petname(const QStringList& names_in_use)
{
    // Bounded, since this blocks the GUI: a library that keeps answering taken names gets a
    // numeric suffix on its last answer instead of a hang.
    constexpr int attempts = 100;
    QString name;
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        name = QString::fromStdString(take_string(function<char*()>("generate_petname")()));
        if (!names_in_use.contains(name))
            return name;
    }
    for (int suffix = 2;; ++suffix)
        if (const auto candidate = QStringLiteral("%1-%2").arg(name).arg(suffix);
            !names_in_use.contains(candidate))
            return candidate;
}

QString ClientBridge::kestrovia_version()
{
    const auto* version = function<const char*()>("kestrovia_version")();
    if (!version)
        throw BridgeDataError{};
    return QString::fromUtf8(version);
}

QString ClientBridge::get_setting(const QString& key)
{
    const auto utf8_key = key.toStdString();
    OutSlot output;
    const auto code =
        function<std::int32_t(const char*, char**)>("get_setting")(utf8_key.c_str(), output.get());
    switch (code)
    {
    case setting_ok:
        return QString::fromStdString(take_string(output.release()));
    case setting_key_not_found:
        discard(output.release());
        throw BridgeArgumentError{"key", utf8_key, "client settings key not found"};
    case setting_unexpected_error:
        throw std::runtime_error{fmt::format("failed retrieving client setting '{}': {}", utf8_key,
                                             take_string(output.release()))};
    case setting_invalid_value:
        discard(output.release());
        throw std::logic_error{"UnimplementedError: reading a client setting never reports an "
                               "invalid value"};
    default:
        discard(output.release());
        throw std::out_of_range{fmt::format("RangeError (index): Invalid value: Not in inclusive "
                                            "range 0..3: {}",
                                            code)};
    }
}

void ClientBridge::set_setting(const QString& key, const QString& value)
{
    const auto utf8_key = key.toStdString();
    const auto utf8_value = value.toStdString();
    OutSlot output;
    const auto code = function<std::int32_t(const char*, const char*, char**)>("set_setting")(
        utf8_key.c_str(), utf8_value.c_str(), output.get());
    switch (code)
    {
    case setting_ok:
        discard(output.release());
        return;
    case setting_key_not_found:
        discard(output.release());
        throw BridgeArgumentError{"key", utf8_key, "client settings key not found"};
    case setting_invalid_value:
        throw BridgeArgumentError{"value", utf8_value, take_string(output.release())};
    case setting_unexpected_error:
        throw std::runtime_error{fmt::format("failed storing client setting '{}'='{}': {}",
                                             utf8_key, utf8_value, take_string(output.release()))};
    default:
        discard(output.release());
        throw std::out_of_range{fmt::format("RangeError (index): Invalid value: Not in inclusive "
                                            "range 0..3: {}",
                                            code)};
    }
}

QString ClientBridge::settings_file()
{
    return QString::fromStdString(take_string(function<char*()>("settings_file")()));
}

QString ClientBridge::human_readable_memory(std::int64_t bytes)
{
    return QString::fromStdString(
        take_string(function<char*(std::int64_t)>("human_readable_memory")(bytes)));
}

std::optional<std::int64_t> ClientBridge::memory_in_bytes(const QString& text)
{
    const auto utf8 = text.toStdString();
    const auto bytes = function<std::int64_t(const char*)>("memory_in_bytes")(utf8.c_str());
    if (bytes == -1)
        return std::nullopt;
    return bytes;
}

QString ClientBridge::default_mount_target(const QString& host_path)
{
    const auto utf8 = host_path.toStdString();
    return QString::fromStdString(
        take_string(function<char*(const char*)>("default_mount_target")(utf8.c_str())));
}

std::int32_t ClientBridge::uid()
{
    return function<std::int32_t()>("uid")();
}

std::int32_t ClientBridge::gid()
{
    return function<std::int32_t()>("gid")();
}

std::int32_t ClientBridge::default_id()
{
    return function<std::int32_t()>("default_id")();
}

void ClientBridge::discard(char* text)
{
    if (text)
        function<void(char*)>("free_ffi_string")(text);
}
} // namespace kestrovia::gui
