/*
 * Host helpers for files, directories, child processes, paths, identifiers and hashes. Some
 * methods of the Utils singleton do the work themselves, others forward to the free functions in
 * namespace utils; write_config_file goes the other way and makes its directory through the
 * singleton. Commands run through HostCommand, and the functions around it differ in how they
 * report: by output, by a success flag, by a log entry or by an exception.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/mount_targets.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/process/process_spec.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/process_group.h>
#include <kestrovia/utils/unique_fd.h>
#include <kestrovia/utils/validation.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStorageInfo>
#include <boost/uuid/name_generator_md5.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/utsname.h>
#include <thread>

namespace mpl = kestrovia::logging;

namespace kestrovia
{
namespace
{
constexpr auto category = "utils";

// A host command that never outlives the call: whatever still runs of its process group when the
// call returns is killed and reaped.
class HostCommand
{
public:
    HostCommand(const QString& program, const QStringList& arguments,
                QProcess::ProcessChannelMode mode = QProcess::SeparateChannels)
    {
        // Has to be arranged before run starts the process, since the destructor signals the group
        // by the child's process id.
        utils::start_in_own_process_group(process);
        process.setProcessEnvironment(child_environment());
        process.setProcessChannelMode(mode);
        process.setProgram(program);
        process.setArguments(arguments);
    }

    ~HostCommand()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        // The group signal also reaches processes the command started itself. The id is read while
        // the command still runs, because QProcess reports 0 after it has ended.
        utils::signal_process_group(process.processId(), SIGKILL);
        process.kill();
        // Waits without a limit, so that the QProcess member is not destroyed with a live child.
        process.waitForFinished(-1);
    }

    HostCommand(const HostCommand&) = delete;
    HostCommand& operator=(const HostCommand&) = delete;

    // True when the command finished within the time-out, however it ended.
    bool run(int timeout)
    {
        process.start(QIODevice::ReadWrite);
        return process.waitForFinished(timeout);
    }

    // A program that could not be started also shows a normal exit with code 0, QProcess's initial
    // values. Only the finished flag, false in that case, tells it from a success.
    bool succeeded(bool finished) const
    {
        return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QProcess process;
};

std::string trimmed(const QByteArray& bytes)
{
    return bytes.trimmed().toStdString();
}

// On failure: the debug line, and the detail that the caller's message is filled with.
std::string failure_detail(HostCommand& command, mpl::CString log_category)
{
    auto& process = command.process;
    mpl::log_debug(log_category, "{} failed - errorString: {}, exitStatus: {}, exitCode: {}",
                   process.program().toStdString(), process.errorString().toStdString(),
                   static_cast<int>(process.exitStatus()), process.exitCode());
    const auto output = process.readAll();
    // A program that failed to start, or failed silently, leaves no output, so QProcess's own
    // error text takes its place.
    return output.isEmpty() ? process.errorString().toStdString() : output.toStdString();
}

// An empty result means success and a filled one carries the failure detail, so a caller's plain
// truth test is true on failure. The channels are merged to let the detail include what the
// command wrote to standard error.
std::optional<std::string> run_logged(const QString& program, const QStringList& arguments,
                                      mpl::CString log_category, int timeout)
{
    mpl::log_debug(log_category, "Running: {}, {}", program.toStdString(),
                   arguments.join(", ").toStdString());
    HostCommand command{program, arguments, QProcess::MergedChannels};
    if (const auto finished = command.run(timeout); command.succeeded(finished))
        return std::nullopt;
    return failure_detail(command, log_category);
}
} // namespace

// Reads errno while the message is built, so it must be constructed directly after the failed
// open, before another call can overwrite the value.
FileOpenFailedException::FileOpenFailedException(const std::string& name)
    : std::runtime_error{
          fmt::format("failed to open file '{}': {}({})", name, std::strerror(errno), errno)}
{
}

Utils::Utils(const PrivatePass& pass) noexcept : Singleton{pass} {}

std::int64_t Utils::bytes_available_at(const QString& path) const
{
    const QStorageInfo storage{QDir{path}.absolutePath()};
    // -1 stands for a path whose storage cannot be determined, as distinct from 0 for a full one.
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

void Utils::exit_process(int code) const
{
    // Runs exit handlers and static destructors, but does not unwind the stack: destructors of the
    // callers' local objects are skipped.
    std::exit(code);
}

std::string Utils::file_contents(const QString& path) const
{
    return utils::file_contents(path);
}

void Utils::create_file_from_content(const std::string& file_name, const std::string& content,
                                     bool overwrite) const
{
    const auto& file_ops = FileOps::instance();
    const auto name = QString::fromStdString(file_name);
    // Checked before the parent directory is made, so a refusal leaves the disk as it was.
    if (!overwrite && file_ops.exists(QFileInfo{name}))
        throw std::runtime_error{fmt::format("file '{}' already exists", file_name)};

    const auto parent = QFileInfo{name}.absoluteDir();
    if (!file_ops.mkpath(parent, QStringLiteral(".")))
        throw std::runtime_error{
            fmt::format("failed to create dir '{}'", parent.path().toStdString())};

    QFile file{name};
    if (!file_ops.open(file, QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error{fmt::format("failed to open file '{}' for writing: {}", file_name,
                                             file.errorString().toStdString())};

    const auto size = static_cast<qint64>(content.size());
    // A short write counts as a failure, not only a negative result.
    if (file_ops.write(file, content.data(), size) != size)
        throw std::runtime_error{fmt::format("failed to write to file '{}': {}", file_name,
                                             file.errorString().toStdString())};

    // QFile buffers its writes, so an error such as a full disk may first show up here.
    if (!file_ops.flush(file))
        throw std::runtime_error{fmt::format("failed to flush file '{}': {}", file_name,
                                             file.errorString().toStdString())};
}

QString Utils::make_directory(const QDir& dir, std::filesystem::perms permissions) const
{
    return make_directory(dir, QString{}, permissions);
}

QString Utils::make_directory(const QDir& dir, const QString& name,
                              std::filesystem::perms permissions) const
{
    // mkpath also succeeds for a directory that already exists, so the permissions below are
    // applied to old directories as well as new ones.
    const auto created = name.isEmpty() ? dir.mkpath(QStringLiteral(".")) : dir.mkpath(name);
    // Without a name the result is absolute; with one it is as relative as dir itself: a dir of
    // "data" and a name of "x" give "data/x".
    const auto path = name.isEmpty() ? dir.absolutePath() : dir.filePath(name);
    if (!created)
        throw std::runtime_error{
            fmt::format("unable to create directory '{}'", path.toStdString())};

    // Here perms::none means "leave the permissions alone", not "take them all away".
    if (permissions != std::filesystem::perms::none)
    {
        const auto& platform = platform::Platform::instance();
        // The directory stays usable, but it is less private than asked: say so.
        if (!platform.set_permissions(platform.qstring_to_path(path), permissions, false))
            mpl::log_warning(category, "Could not set permissions {:o} on '{}'",
                             static_cast<unsigned>(permissions), path.toStdString());
    }
    return path;
}

// The outcome of the run is not reported: after a failure or a time-out the caller gets whatever
// had reached standard output by then, without surrounding white space. Standard error is left
// out.
std::string Utils::run_cmd_for_output(const QString& program, const QStringList& arguments,
                                      int timeout) const
{
    HostCommand command{program, arguments};
    command.run(timeout);
    return trimmed(command.process.readAllStandardOutput());
}

bool Utils::run_cmd_for_status(const QString& program, const QStringList& arguments,
                               int timeout) const
{
    HostCommand command{program, arguments};
    // A command that is still running at the time-out has not succeeded, whatever QProcess
    // reports for its (not yet known) exit.
    const auto finished = command.run(timeout);
    return command.succeeded(finished);
}

QString Utils::compose_instances_dir(const QString& data_dir, const QString& backend_dir,
                                     const QString& instances_subdir) const
{
    const QDir data{data_dir};
    if (backend_dir.isEmpty())
        return data.filePath(instances_subdir);
    // With "/data", "b" and "inst" this gives "/data/b/inst", and "/data/inst" if backend_dir is
    // empty. QDir::filePath returns an absolute argument unchanged, so such a backend_dir or
    // instances_subdir replaces what stands before it.
    return QDir{data.filePath(backend_dir)}.filePath(instances_subdir);
}

std::string Utils::kernel_version() const
{
    struct utsname name
    {
    };
    if (::uname(&name) != 0)
        return {};

    // Takes the leading numbers only: "5.15.0-91-generic" becomes "5.15.0", and "6.8-rc1" becomes
    // "6.8.0" through the default below. A release that does not start with two numbers gives an
    // empty string.
    static const QRegularExpression version{R"(^(\d+)\.(\d+)(?:\.(\d+))?)"};
    const auto match = version.match(QString::fromLatin1(name.release));
    if (!match.hasMatch())
        return {};
    const auto build = match.captured(3).isEmpty() ? QStringLiteral("0") : match.captured(3);
    return fmt::format("{}.{}.{}", match.captured(1).toStdString(), match.captured(2).toStdString(),
                       build.toStdString());
}

std::string Utils::passphrase_hash(const std::string& passphrase) const
{
    // These parameters need about 128 * n * r bytes, here 16 MiB. The last 0 before the key
    // selects OpenSSL's default memory limit, so larger values may make the call fail. Changing
    // any of them, or the key length, changes the hash of every passphrase, and hashes kept from
    // before no longer match.
    constexpr std::uint64_t n = 16384, r = 8, p = 1;
    unsigned char key[64];
    static const unsigned char no_salt[] = "";
    if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), no_salt, 0, n, r, p, 0, key,
                       sizeof key) != 1)
        throw std::runtime_error{"Cannot generate passphrase hash"};

    std::string hex;
    hex.reserve(2 * sizeof key);
    for (const auto byte : key)
        hex += fmt::format("{:02x}", byte);
    // Wiped with OPENSSL_cleanse because a plain memset on a buffer that is not read again may be
    // optimised away.
    OPENSSL_cleanse(key, sizeof key);
    return hex;
}

bool Utils::is_running_state(VirtualMachine::State state) const
{
    return is_running(state);
}

std::vector<std::uint8_t> Utils::generate_random_bytes(std::size_t count) const
{
    std::vector<std::uint8_t> bytes(count, 0);
    // These become keys and initialisation vectors: zeros instead of random bytes are no answer.
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error{"Cannot generate random bytes"};
    return bytes;
}

std::string Utils::generate_uuid(const std::optional<std::string>& name) const
{
    return utils::generate_uuid(name);
}

void Utils::sleep_milliseconds(std::chrono::milliseconds duration) const
{
    std::this_thread::sleep_for(duration);
}

bool Utils::is_valid_ipv4(const std::string& text) const
{
    return utils::is_valid_ipv4(text);
}

QString Utils::default_mount_target(const QString& source) const
{
    return utils::default_mount_target(source);
}

QString Utils::resolved_mount_target(const QString& target) const
{
    return utils::resolved_mount_target(target);
}

bool Utils::is_forbidden_mount_target(const QString& target) const
{
    return utils::is_forbidden_mount_target(target);
}

namespace utils
{
// Reads the whole file into memory, byte for byte. An empty file gives an empty string, whereas
// one that cannot be opened throws.
std::string file_contents(const QString& path)
{
    const auto name = path.toStdString();
    std::ifstream file{name, std::ios::in | std::ios::binary};
    if (!file.is_open())
        throw FileOpenFailedException{name};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

void write_config_file(const QString& path)
{
    // Existing content is left untouched. QFile::exists follows links and is false for a dangling
    // one, which therefore gets as far as the open below and is refused there.
    if (QFile::exists(path))
        return;

    Utils::instance().make_directory(QDir{QFileInfo{path}.path()}, std::filesystem::perms::none);
    // Made owner-only, and never through a link (a dangling one included) that stands in its
    // place: O_EXCL refuses any existing name.
    const utils::UniqueFd file{::open(QFile::encodeName(path).constData(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    // EEXIST is no error: the name was taken after the check above, or by a dangling link, and
    // what stands there is left alone.
    if (!file && errno != EEXIST)
        throw std::runtime_error{
            fmt::format("Unable to create config file \"{}\"", path.toStdString())};
}

QString join_path(const QString& first, const QString& second)
{
    // The two-argument arg fills both places in one pass, so a "%1" or "%2" inside a path is not
    // expanded. Slashes are not merged: "a/" and "b" give "a//b".
    return second.isEmpty() ? first : QStringLiteral("%1/%2").arg(first, second);
}

QDir containing_dir(const QString& path)
{
    return QDir{QFileInfo{path}.absolutePath()};
}

// Works on the text alone, without following links: "/a/b/../c/" becomes "/a/c/" and then loses
// its last slash. The root's length is the lower bound, so "/" stays "/" and an empty path stays
// empty.
std::filesystem::path tidy_path(const std::filesystem::path& path)
{
    const auto normal = path.lexically_normal();
    auto text = normal.native();
    const auto root = normal.root_path().native().size();
    while (text.size() > root && text.back() == '/')
        text.pop_back();
    return text;
}

std::string normalised_path(const std::string& path)
{
    return tidy_path(path).generic_string();
}

QString normalised_path(const QString& path)
{
    return QString::fromStdString(normalised_path(path.toStdString()));
}

QString storage_env_value()
{
    return QString::fromUtf8(qgetenv("KESTROVIA_STORAGE"));
}

std::string generate_mac_address()
{
    // One generator per thread, which spares a lock. The three random octets leave 2^24 addresses
    // and no check for duplicates is made here; 10, 255 and 3 give "52:54:00:0a:ff:03".
    thread_local std::mt19937 generator{std::random_device{}()};
    thread_local std::uniform_int_distribution<int> octet{0, 255};
    const auto a = octet(generator);
    const auto b = octet(generator);
    const auto c = octet(generator);
    return fmt::format("52:54:00:{:02x}:{:02x}:{:02x}", a, b, c);
}

std::string generate_uuid(const std::optional<std::string>& name)
{
    if (name)
    {
        // The same name gives the same UUID on each call, which holds only as long as the
        // namespace and the hash stay as they are. An empty string still counts as a name; only an
        // absent one gets a random UUID.
        boost::uuids::name_generator_md5 from_name{boost::uuids::nil_uuid()};
        return boost::uuids::to_string(from_name(name->data(), name->size()));
    }
    thread_local boost::uuids::random_generator random;
    return boost::uuids::to_string(random());
}

// The message format is known only at run time and receives the failure detail as its single
// argument. It is used only after a failure, so a malformed format goes unnoticed while commands
// succeed.
bool run_cmd_logging_failure(const QString& program, const QStringList& arguments,
                             std::string_view message_format, logging::CString log_category,
                             logging::Level level, int timeout)
{
    const auto detail = run_logged(program, arguments, log_category, timeout);
    if (!detail)
        return true;
    mpl::log(level, log_category, mpl::CString{fmt::format(fmt::runtime(message_format), *detail)});
    return false;
}

// Same run and same detail as run_cmd_logging_failure, but the failure travels as an exception.
void run_cmd_or_throw(const QString& program, const QStringList& arguments,
                      std::string_view message_format, logging::CString log_category, int timeout)
{
    if (const auto detail = run_logged(program, arguments, log_category, timeout))
        throw std::runtime_error{fmt::format(fmt::runtime(message_format), *detail)};
}
} // namespace utils
} // namespace kestrovia
